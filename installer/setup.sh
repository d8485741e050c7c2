#!/bin/sh
# Tavoro POS installer for Linux: this script with the program appended as a tar.gz after the
# line __TAVORO_PAYLOAD__ (tools made by scripts/release). It installs for the current user only:
#   ~/.local/opt/tavoro-pos/<version>/  the program, side by side with the previous version
#   ~/.local/opt/tavoro-pos/current     a link to the version in use, switched atomically
#   the "Tavoro POS" menu entry and icons, and an autostart entry (unless --no-autostart).
# The data folder (the till's database, backups and logs) is never touched. One installer
# works at a time (the lock .lock in the installation folder); when one gives up, it leaves
# the version and its reasons in update-failed there, which the program reads at its next
# start so that it does not offer the same failing update again.
#
# Usage:  setup.run                       install, asking in the terminal
#         setup.run --no-autostart        ... without starting the till at login
#         setup.run --uninstall           remove the versions, links and entries
#         setup.run /P /UPDATE /R /ARGS [ARG...]
#             how the running program starts its update: no questions (/P), wait for the
#             running program to end (/UPDATE), start the program afterwards (/R) with the
#             arguments after /ARGS. If anything fails before the switch, the version that
#             was current stays so and is started again.
set -u

version='@VERSION@'
identifier='@IDENTIFIER@'
program_name='tavoro_pos_desktop'
wait_limit=${TAVORO_INSTALLER_WAIT:-60}

# The installation folder as the kernel names it (every link resolved, no doubled or trailing
# slash): the running programs are found by comparing it with the paths /proc shows.
root_as_named="$HOME/.local/opt/tavoro-pos"
root=$(readlink -m -- "$root_as_named") || { echo "cannot resolve $root_as_named" >&2; exit 1; }
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
desktop_file="$data_home/applications/tavoro-pos.desktop"
autostart_file="$config_home/autostart/tavoro-pos.desktop"
icon_folder="$data_home/icons/hicolor"
data_folder="$data_home/$identifier"
log_file="$root/installer.log"
lock_file="$root/.lock"
outcome_file="$root/update-failed"
# What went wrong, in the installer's own words, for update-failed.
reasons=''

quiet=no
update=no
run_after=no
autostart=yes
uninstall=no
ask=yes
program_args_given=no

say() { printf '%s\n' "$*"; [ -d "$root" ] && printf '%s %s\n' "$(date -u +%H:%M:%S)" "$*" >>"$log_file" 2>/dev/null; }
# Says why the installation cannot go on; the lines also go to update-failed.
explain() { say "$*"; reasons="$reasons$*
"; }
progress() { [ "$quiet" = yes ] || printf '\r%-60s' "$*"; }

# --- arguments ---------------------------------------------------------------------------
[ $# -gt 0 ] && ask=no
while [ $# -gt 0 ]; do
  case $1 in
    /P) quiet=yes ;;
    /UPDATE) update=yes ;;
    /R) run_after=yes ;;
    /ARGS) shift; program_args_given=yes; break ;;
    --no-autostart) autostart=no; ask=yes ;;
    --uninstall) uninstall=yes ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
[ "$quiet" = yes ] && ask=no
[ -t 0 ] || ask=no
# What is left are the arguments for the started program, kept quoted for eval.
[ "$program_args_given" = yes ] || set --
program_args=''
for argument in "$@"; do
  program_args="$program_args '$(printf '%s' "$argument" | sed "s/'/'\\\\''/g")'"
done

# --- helpers -----------------------------------------------------------------------------
current_version() {
  target=$(readlink "$root/current" 2>/dev/null) || return 1
  basename "$target"
}

# The programs of this installation still running for this user (their process ids); a
# program whose version folder was replaced shows as "… (deleted)".
running_programs() {
  for process in /proc/[0-9]*; do
    exe=$(readlink "$process/exe" 2>/dev/null) || continue
    case $exe in
      "$root"/*/"$program_name" | "$root"/*/"$program_name (deleted)") echo "${process#/proc/}" ;;
    esac
  done
}

# Waits (up to the wait limit) until no other installer works on this installation; the lock
# holds until this installer ends. Then clears what an interrupted installer left: its
# unpacked folders, its half-made link, and a version it had moved aside to replace.
# On failure lock_problem says why.
take_the_lock() {
  # A redirection that fails on exec would end this script at once: the file is made first.
  touch "$lock_file" || { lock_problem="cannot create $lock_file"; return 1; }
  exec 9>>"$lock_file"
  flock -w "$wait_limit" 9 || { lock_problem="another installer kept $root for $wait_limit seconds"; return 1; }
  rm -rf "$root"/.staging.* "$root/.current.new"
  for aside in "$root"/.replaced.*; do
    [ -e "$aside" ] || continue
    replaced=${aside#"$root"/.replaced.}
    if [ -e "$root/$replaced" ]; then rm -rf "$aside"; else mv "$aside" "$root/$replaced"; fi
  done
  return 0
}

# Writes the text to the file through a temporary file renamed over it, checking that it
# was written whole (a full disk fails the write, not only the creation); the system's error
# on standard error (cat, not the shell's printf, so that the error names its cause).
write_file() {
  error=$( (printf '%s' "$2" | cat >"$1.tmp") 2>&1 ) && [ "$(cat "$1.tmp" 2>/dev/null; printf x)" = "${2}x" ] || {
    rm -f "$1.tmp"
    echo "cannot write $1: ${error:-the file was not written whole}" >&2
    return 1
  }
  mv -f "$1.tmp" "$1"
}

wait_for_programs_to_end() {
  waited=0
  while [ -n "$(running_programs)" ]; do
    if [ "$waited" -ge "$wait_limit" ]; then
      return 1
    fi
    sleep 1
    waited=$((waited + 1))
  done
}

# Starts the current version with the arguments that followed /ARGS, in a session of its
# own: it outlives this installer and the terminal it ran in, and does not hold the lock.
start_program() {
  eval "set -- $program_args"
  setsid "$root/current/$program_name" "$@" </dev/null >/dev/null 2>&1 9>&- &
}

# Text for an Exec= line: the path in double quotes with the reserved characters escaped, and
# % doubled so that a launcher does not read it as a field code.
desktop_exec() {
  printf '"%s"' "$(printf '%s' "$1" | sed 's/\\/\\\\\\\\/g; s/"/\\\\"/g; s/`/\\\\`/g; s/\$/\\\\$/g; s/%/%%/g')"
}

write_entry() {
  mkdir -p "$(dirname "$1")" || return 1
  entry="[Desktop Entry]
Type=Application
Name=Tavoro POS
Comment=Tavoro POS till
Exec=$(desktop_exec "$root/current/$program_name")
Icon=tavoro-pos
Terminal=false
Categories=Office;Finance;
StartupWMClass=tavoro_pos_desktop
"
  if [ "$2" = autostart ]; then entry="${entry}X-GNOME-Autostart-enabled=true
"; fi
  write_file "$1" "$entry"
}

# The icons, the menu entry and the autostart entry; the system's error on standard error.
install_entries() {
  for size in 32 128 256; do
    icon="$icon_folder/${size}x${size}/apps/tavoro-pos.png"
    mkdir -p "$(dirname "$icon")" && cp -f "$root/current/icons/${size}x${size}.png" "$icon.tmp" &&
      cmp -s "$root/current/icons/${size}x${size}.png" "$icon.tmp" && mv -f "$icon.tmp" "$icon" ||
      { rm -f "$icon.tmp"; echo "cannot write $icon" >&2; return 1; }
  done
  write_entry "$desktop_file" menu || return 1
  if [ "$autostart" = yes ]; then
    write_entry "$autostart_file" autostart || return 1
  else
    rm -f "$autostart_file"
  fi
  command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database "$data_home/applications" 2>/dev/null
  return 0
}

# Of the packages named, those that this system's package lists know as ones that can be
# installed, one a line (a package that other packages only provide, such as Debian 12's
# libcurl4 on Debian 13, has no candidate version of its own). One query for all: each reads the
# whole package lists.
installable_packages() {
  [ $# -gt 0 ] || return 0
  LC_ALL=C apt-cache policy "$@" 2>/dev/null |
    awk '/^[^ ].*:$/ {name = $1; sub(/:$/, "", name); sub(/:.*/, "", name)}
         $1 == "Candidate:" && $2 != "(none)" {print name}'
}

# Of a library's packages (each Debian release names some differently: Debian 13 added t64 to
# many), the first that this system's package lists know (installable, one a line), into chosen;
# when they know none, the first named, and 1.
choose_package() {
  installable=$1
  shift
  for candidate in "$@"; do
    case $candidate in *t64) other=${candidate%t64} ;; *) other=${candidate}t64 ;; esac
    for chosen in "$candidate" "$other"; do
      printf '%s\n' "$installable" | grep -qxF -- "$chosen" && return 0
    done
  done
  chosen=$1
  return 1
}

# Names the Debian packages that are missing, changing nothing; 1 when any is.
check_dependencies() {
  staged=$1
  missing=''
  lists_unknown=no
  # Libraries: a package of each library the program, its window module and its printing
  # helper were built against (requires.txt: the library, then its packages in the Debian
  # releases the release knows).
  libraries=$(for binary in "$staged/$program_name" "$staged/libtavoro_window_gtk.so" "$staged/tools/print-pdf"; do
    [ -e "$binary" ] && ldd "$binary"; done 2>/dev/null | awk '/not found/ {print $1}' | sort -u)
  # shellcheck disable=SC2046
  installable=$(installable_packages $(for library in $libraries; do
    awk -v lib="$library" '$1 == lib {for (i = 2; i <= NF; i++) {print $i; if ($i ~ /t64$/) print substr($i, 1, length($i) - 3); else print $i "t64"}; exit}' \
      "$staged/requires.txt"; done | sort -u))
  for library in $libraries; do
    # shellcheck disable=SC2046
    set -- $(awk -v lib="$library" '$1 == lib {$1 = ""; print; exit}' "$staged/requires.txt")
    if [ $# -gt 0 ]; then
      choose_package "$installable" "$@" || lists_unknown=yes
      missing="$missing $chosen"
    else
      missing="$missing $library"
    fi
  done
  # What the till server needs, from its own list: each line a Debian package and the Python
  # modules of it the till server imports. The modules are imported as the till server's
  # Python finds them, isolated (-I: no user or environment paths) and from a folder of its
  # own, so that nothing in the current folder stands in for a missing package.
  python=$(readlink -f "$staged/python/bin/python3")
  neutral=$(mktemp -d) || return 1
  while read -r package modules; do
    case $package in '' | '#'*) continue ;; esac
    if [ "$package" = python3 ]; then
      [ -x "$python" ] || missing="$missing python3"
    elif [ -z "$modules" ]; then
      dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $package"
    elif [ -x "$python" ]; then
      for module in $modules; do
        case $module in *[!A-Za-z0-9_.]*) missing="$missing $package"; continue ;; esac
        (cd "$neutral" && "$python" -I -c "import $module") >/dev/null 2>&1 || missing="$missing $package"
      done
    fi
  done <"$staged/app/system-requirements.txt"
  rmdir "$neutral"
  [ -z "$missing" ] && return 0
  missing=$(echo "$missing" | tr ' ' '\n' | sort -u | tr '\n' ' ')
  explain "Tavoro POS needs these Debian packages, which are not installed:$missing"
  explain "Install them with: sudo apt-get install$missing"
  if [ "$lists_unknown" = yes ]; then
    explain "(This system's package lists do not know some of them; run sudo apt-get update first.)"
  fi
  return 1
}

# Removes versions beyond the two newest; never the current one.
prune_versions() {
  keep_current=$(current_version)
  ls -1 "$root" | grep -E '^[0-9]+\.[0-9]+\.[0-9]+' | sort -V -r | tail -n +3 | while read -r old; do
    [ "$old" = "$keep_current" ] || rm -rf "${root:?}/$old"
  done
}

# --- uninstall ---------------------------------------------------------------------------
# Removes what installers put into the installation folder, then the folder (and the link
# that named it, when it was one); anything else found there stays, and is named.
if [ "$uninstall" = yes ]; then
  if [ -d "$root" ]; then
    take_the_lock || { echo "Tavoro POS cannot be removed now: $lock_problem" >&2; exit 1; }
  fi
  if [ -n "$(running_programs)" ]; then
    echo "Tavoro POS is running; quit it first." >&2
    exit 1
  fi
  rm -f "$desktop_file" "$autostart_file"
  for size in 32 128 256; do rm -f "$icon_folder/${size}x${size}/apps/tavoro-pos.png"; done
  if [ -d "$root" ]; then
    ls -1 "$root" | grep -E '^[0-9]+\.[0-9]+\.[0-9]+' | while read -r old; do rm -rf "${root:?}/$old"; done
    rm -f "$root/current" "$root/installer.log" "$outcome_file" "$lock_file"
    rmdir "$root" 2>/dev/null
  fi
  if [ ! -e "$root" ] && [ -L "$root_as_named" ]; then rm -f "$root_as_named"; fi
  if [ -e "$root" ] || [ -L "$root_as_named" ]; then
    echo "Tavoro POS could not be removed completely: $root still holds" >&2
    ls -A "$root" >&2
    exit 1
  fi
  echo "Tavoro POS was removed."
  echo "The data folder $data_folder was left in place (the till's database, backups and logs);"
  echo "delete it yourself only if that data is no longer needed."
  exit 0
fi

# --- install -----------------------------------------------------------------------------
previous=''
old_copy=''
staging=''

# Before the switch, every failure leaves the previous version current and, for an update
# or when asked to run, starts it again; the version and the reasons are left in
# update-failed for the program (not when only the lock was busy: the other installer
# leaves its own outcome).
give_up() {
  explain "installing Tavoro POS $version failed: $*"
  [ -n "$staging" ] && rm -rf "$staging"
  if [ -n "$old_copy" ] && [ ! -e "$root/$version" ]; then mv "$old_copy" "$root/$version"; fi
  if [ "${lock_busy:-no}" = no ] && [ -d "$root" ]; then
    write_file "$outcome_file" "$version
$reasons" 2>>"$log_file" || say "the outcome could not be left in $outcome_file"
  fi
  if [ -n "$previous" ] && { [ "$update" = yes ] || [ "$run_after" = yes ]; }; then
    say "starting Tavoro POS $previous again"
    start_program
  fi
  [ "$quiet" = yes ] || echo
  exit 1
}

if [ "$ask" = yes ]; then
  printf 'Install Tavoro POS %s into %s? [Y/n] ' "$version" "$root"
  read -r answer
  case $answer in [Nn]*) echo "Nothing was installed."; exit 1 ;; esac
  if [ "$autostart" = yes ]; then
    printf 'Start Tavoro POS when you log in? [Y/n] '
    read -r answer
    case $answer in [Nn]*) autostart=no ;; esac
  fi
fi

mkdir -p "$root" || { echo "cannot create $root" >&2; exit 1; }
previous=$(current_version || true)
# An update keeps the choice made at installation.
if [ "$update" = yes ] && [ -n "$previous" ] && [ ! -e "$autostart_file" ]; then
  autostart=no
fi
say "installing Tavoro POS $version (previous: ${previous:-none})"

progress "Waiting for any other installer to end..."
take_the_lock || { lock_busy=yes; give_up "$lock_problem"; }
# The other installer may have switched meanwhile.
previous=$(current_version || true)

if [ "$update" = yes ]; then
  progress "Waiting for Tavoro POS to end..."
  wait_for_programs_to_end || give_up "Tavoro POS $previous did not end within $wait_limit seconds"
fi

progress "Unpacking..."
staging=$(mktemp -d "$root/.staging.XXXXXX") || { staging=''; give_up "cannot create a folder in $root"; }
payload_line=$(awk '/^__TAVORO_PAYLOAD__$/ { print NR + 1; exit }' "$0")
[ -n "$payload_line" ] || give_up "the installer holds no program"
# Reading the whole archive first tells a damaged installer from a disk that cannot take it.
tail -n +"$payload_line" "$0" | tar -tzf - >/dev/null 2>&1 || give_up "the installer is damaged (unpacking failed)"
unpacked=$(tail -n +"$payload_line" "$0" | tar -xzf - -C "$staging" 2>&1) ||
  give_up "cannot unpack into $root: $(printf '%s\n' "$unpacked" | grep -v '^tar: Exiting' | tail -n 1)"
[ -x "$staging/$program_name" ] || give_up "the installer is damaged ($program_name is missing)"
[ -f "$staging/app/system-requirements.txt" ] ||
  give_up "the installer is damaged (the till server's list of what it needs is missing)"

progress "Checking what Tavoro POS needs..."
check_dependencies "$staging" || give_up "packages are missing"

progress "Installing..."
if [ -e "$root/$version" ]; then
  # The same version again: the new copy replaces the old one, which an interrupted
  # installer's successor puts back (see take_the_lock).
  old_copy="$root/.replaced.$version"
  mv "$root/$version" "$old_copy" || { old_copy=''; give_up "cannot move the old $root/$version aside"; }
fi
mv "$staging" "$root/$version" || give_up "cannot move the program into $root/$version"
staging=''
# The new version's files reach the disk before current names it, so that a power cut after
# the switch never leaves current naming files the disk never got.
find "$root/$version" -exec sync -- {} + || give_up "cannot flush $root/$version to the disk"
error=$( (ln -sfn "$version" "$root/.current.new" && mv -T "$root/.current.new" "$root/current") 2>&1 ) ||
  give_up "cannot switch $root/current: $error"
# From here on the new version is current.
[ -n "$old_copy" ] && rm -rf "$old_copy"
old_copy=''
rm -f "$outcome_file"
say "Tavoro POS $version is current"

entries_written=yes
if ! error=$(install_entries 2>&1); then
  entries_written=no
  say "Tavoro POS $version is installed, but its menu and autostart entries are not: $error"
fi
prune_versions
[ "$entries_written" = yes ] && progress "Tavoro POS $version is installed."
[ "$quiet" = yes ] || echo
if [ "$ask" = yes ] || [ "$quiet" = no ]; then
  echo "Start it from the menu (Tavoro POS) or with: $root/current/$program_name"
  echo "Its data stays in $data_folder; uninstall with: $0 --uninstall"
fi
if [ "$run_after" = yes ]; then
  say "starting Tavoro POS $version"
  start_program
fi
[ "$entries_written" = yes ] && exit 0
exit 1
