"""Signs release manifests without the shell's code: its own canonical form and Python's
cryptography package. Writes release-key.pem and manifests 1..N (all validly signed, served
in different shapes) and forged-1..M (which must be rejected) into the given folder."""
import base64
import decimal
import json
import sys
from pathlib import Path

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def canonical_string(text):
    out = ['"']
    for ch in text:
        code = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == '\\':
            out.append('\\\\')
        elif ch in '\b\t\n\f\r':
            out.append({'\b': '\\b', '\t': '\\t', '\n': '\\n', '\f': '\\f', '\r': '\\r'}[ch])
        elif code < 0x20:
            out.append('\\u%04x' % code)
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out)


def canonical_float(value):
    sign = '-' if str(value).startswith('-') else ''
    digits_tuple, exponent = decimal.Decimal(repr(abs(value))).normalize().as_tuple()[1:]
    digits = ''.join(map(str, digits_tuple)) or '0'
    if digits == '0':
        return sign + '0.0'
    point = len(digits) + exponent
    if exponent >= 0 and point <= 16:
        return sign + digits + '0' * exponent + '.0'
    if 0 < point <= 16:
        return sign + digits[:point] + '.' + digits[point:]
    if -5 < point <= 0:
        return sign + '0.' + '0' * -point + digits
    mantissa = digits[0] + ('.' + digits[1:] if len(digits) > 1 else '')
    return sign + mantissa + 'e' + str(point - 1)


def canonical(value):
    if isinstance(value, dict):
        items = sorted(value.items(), key=lambda item: item[0].encode('utf-8'))
        return '{' + ','.join(canonical_string(k) + ':' + canonical(v) for k, v in items) + '}'
    if isinstance(value, list):
        return '[' + ','.join(canonical(v) for v in value) + ']'
    if isinstance(value, str):
        return canonical_string(value)
    if value is True:
        return 'true'
    if value is False:
        return 'false'
    if value is None:
        return 'null'
    if isinstance(value, int):
        return str(value)
    return canonical_float(value)


def main():
    folder = Path(sys.argv[1])
    key = Ed25519PrivateKey.generate()
    pem = key.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    (folder / 'release-key.pem').write_bytes(pem.replace(b'\n', b'\r\n'))

    manifest = {
        'schema_version': 1,
        'channel': 'stable',
        'version': '2.0.0-rc.1+build.7',
        'min_supported': '0.5.0',
        'published_at': '2031-01-02T03:04:05.123456789-02:30',
        'notes_url': 'https://updates.tavoro.example/notes?q="é"&x=\\',
        'windows': {
            'url': 'https://updates.tavoro.example/Tavoro-POS-2.0.0-x64-setup.exe',
            'size': 18446744073709551615,
            'sha256': 'AB' * 32,
            'signature': 'inner members stay signed',
        },
        'extra': {'floats': [100.0, 1e21, 1.5e-7, 0.5, -0.0, 123.456, 1e-6], 'ints': [-5, 0, 9223372036854775807],
                  'text': 'tab\there\u0001\u007f/', 'z': None, 'a': [True, False, {}, []], 'é': 1, 'E': 2},
    }
    signature = base64.b64encode(key.sign(canonical(manifest).encode('utf-8'))).decode('ascii')
    signed = dict(manifest, signature=signature)

    shapes = [
        json.dumps(signed, ensure_ascii=False),
        json.dumps(signed, ensure_ascii=True, indent=3),
        json.dumps(dict(reversed(list(signed.items()))), ensure_ascii=False, separators=(',', ':')),
        json.dumps(signed, ensure_ascii=False).replace('"stable"', '"\\u0073\\u0074able"'),
        json.dumps(dict(signed, signature=signature.rstrip('='))),
    ]
    for number, text in enumerate(shapes, 1):
        (folder / f'manifest-{number}.json').write_text(text, encoding='utf-8')

    forged = [
        dict(signed, notes_url='https://updates.tavoro.example/notes'),
        dict(signed, windows=dict(signed['windows'], size=1)),
        dict(signed, windows=dict(signed['windows'], added=1)),
        dict(signed, windows={k: v for k, v in signed['windows'].items() if k != 'signature'}),
        dict(signed, extra=dict(signed['extra'], floats=[100, 1e21, 1.5e-7, 0.5, -0.0, 123.456, 1e-6])),
        dict(signed, added=True),
    ]
    for number, document in enumerate(forged, 1):
        (folder / f'forged-{number}.json').write_text(json.dumps(document), encoding='utf-8')
    print(len(shapes), len(forged))


main()
