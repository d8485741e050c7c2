#!/bin/sh
# usage: sign-windows.sh FILE...
# Signs Windows programs and DLLs in place with osslsigncode (Authenticode, SHA-256), with the
# release's signing settings from the environment (see scripts/release-windows):
#   TAVORO_RELEASE_SIGN_PKCS12, or TAVORO_RELEASE_SIGN_CERT and TAVORO_RELEASE_SIGN_KEY (PEM)
#   TAVORO_RELEASE_SIGN_PASSWORD_FILE   optional: the password of the PKCS#12 file or the key
#   TAVORO_RELEASE_SIGN_TIMESTAMP_URL   optional: an RFC 3161 time-stamp server, so that the
#                                       signature outlives the certificate
# A file that already carries a signature (the Python runtime's own) is left as it is. Each
# file is signed into a name of its own and renamed over the original once signed.
set -eu
pkcs12=${TAVORO_RELEASE_SIGN_PKCS12:-}
cert=${TAVORO_RELEASE_SIGN_CERT:-}
key=${TAVORO_RELEASE_SIGN_KEY:-}
password_file=${TAVORO_RELEASE_SIGN_PASSWORD_FILE:-}
timestamp_url=${TAVORO_RELEASE_SIGN_TIMESTAMP_URL:-}
if [ -z "$pkcs12" ] && { [ -z "$cert" ] || [ -z "$key" ]; }; then
  echo "sign-windows.sh: set TAVORO_RELEASE_SIGN_PKCS12, or TAVORO_RELEASE_SIGN_CERT and TAVORO_RELEASE_SIGN_KEY" >&2
  exit 2
fi

# sign_one FILE
sign_one() {
  file=$1
  if [ -n "$pkcs12" ]; then set -- -pkcs12 "$pkcs12"; else set -- -certs "$cert" -key "$key"; fi
  [ -n "$password_file" ] && set -- "$@" -readpass "$password_file"
  [ -n "$timestamp_url" ] && set -- "$@" -ts "$timestamp_url"
  # Without a time-stamp server, a release's SOURCE_DATE_EPOCH is the signing time, so that the
  # same files signed again with the same key give the same bytes.
  [ -z "$timestamp_url" ] && [ -n "${SOURCE_DATE_EPOCH:-}" ] && set -- "$@" -time "$SOURCE_DATE_EPOCH"
  rm -f "$file.signed"
  if ! osslsigncode sign "$@" -n "Tavoro POS" -h sha256 -in "$file" -out "$file.signed" >"$file.signing" 2>&1; then
    echo "sign-windows.sh: cannot sign $file: $(tail -n 3 "$file.signing")" >&2
    rm -f "$file.signed" "$file.signing"
    return 1
  fi
  rm -f "$file.signing"
  mv -f "$file.signed" "$file"
}

# signed FILE: the file carries a signature (osslsigncode writes it out, to a new file only).
signed() {
  rm -f "$1.signature"
  osslsigncode extract-signature -in "$1" -out "$1.signature" >/dev/null 2>&1
  status=$?
  rm -f "$1.signature"
  return $status
}

for file in "$@"; do
  signed "$file" && continue
  sign_one "$file"
done
