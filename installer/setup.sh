#!/bin/sh
# Tavoro POS installer for Linux: this script with the program appended as a tar.gz after the
# line __TAVORO_PAYLOAD__ (tools made by scripts/release). It installs for the current user only:
#   ~/.local/opt/tavoro-pos/<version>/  the program, side by side with the previous version
#   ~/.local/opt/tavoro-pos/current     a link to the version in use, switched atomically
#   the "Tavoro POS" menu entry and icons, and an autostart entry (unless --no-autostart).
# The data folder (the till's database, backups and logs) is never touched.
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

root="$HOME/.local/opt/tavoro-pos"
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
desktop_file="$data_home/applications/tavoro-pos.desktop"
autostart_file="$config_home/autostart/tavoro-pos.desktop"
icon_folder="$data_home/icons/hicolor"
data_folder="$data_home/$identifier"
log_file="$root/installer.log"

quiet=no
update=no
run_after=no
autostart=yes
uninstall=no
ask=yes
program_args_given=no

say() { printf '%s\n' "$*"; [ -d "$root" ] && printf '%s %s\n' "$(date -u +%H:%M:%S)" "$*" >>"$log_file"; }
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

# The programs of this installation still running for this user (their process ids).
running_programs() {
  for process in /proc/[0-9]*; do
    exe=$(readlink "$process/exe" 2>/dev/null) || continue
    case $exe in
      "$root"/*/"$program_name") echo "${process#/proc/}" ;;
    esac
  done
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
# own: it outlives this installer and the terminal it ran in.
start_program() {
  eval "set -- $program_args"
  setsid "$root/current/$program_name" "$@" </dev/null >/dev/null 2>&1 &
}

# Text for an Exec= line: the path in double quotes with the reserved characters escaped.
desktop_exec() {
  printf '"%s"' "$(printf '%s' "$1" | sed 's/\\/\\\\\\\\/g; s/"/\\\\"/g; s/`/\\\\`/g; s/\$/\\\\$/g')"
}

write_entry() {
  mkdir -p "$(dirname "$1")" || return 1
  {
    echo '[Desktop Entry]'
    echo 'Type=Application'
    echo 'Name=Tavoro POS'
    echo 'Comment=Tavoro POS till'
    echo "Exec=$(desktop_exec "$root/current/$program_name")"
    echo 'Icon=tavoro-pos'
    echo 'Terminal=false'
    echo 'Categories=Office;Finance;'
    echo 'StartupWMClass=tavoro_pos_desktop'
    if [ "$2" = autostart ]; then echo 'X-GNOME-Autostart-enabled=true'; fi
  } >"$1.tmp" && mv -f "$1.tmp" "$1"
}

install_entries() {
  for size in 32 128 256; do
    mkdir -p "$icon_folder/${size}x${size}/apps" &&
      cp -f "$root/current/icons/${size}x${size}.png" "$icon_folder/${size}x${size}/apps/tavoro-pos.png" || return 1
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

# Names the Debian packages that are missing, changing nothing; 1 when any is.
check_dependencies() {
  staged=$1
  missing=''
  # Libraries: the package of each library the program and its window module were built
  # against (requires.txt).
  for library in $( (ldd "$staged/$program_name"; ldd "$staged/libtavoro_window_gtk.so") 2>/dev/null |
    awk '/not found/ {print $1}' | sort -u); do
    package=$(awk -v lib="$library" '$1 == lib {print $2}' "$staged/requires.txt")
    missing="$missing ${package:-$library}"
  done
  python=$(readlink "$staged/python/bin/python3")
  if [ ! -x "$python" ]; then
    missing="$missing python3"
  else
    for pair in django:python3-django daphne:python3-daphne psycopg2:python3-psycopg2; do
      "$python" -c "import ${pair%%:*}" 2>/dev/null || missing="$missing ${pair#*:}"
    done
  fi
  [ -z "$missing" ] && return 0
  missing=$(echo "$missing" | tr ' ' '\n' | sort -u | tr '\n' ' ')
  say "Tavoro POS needs these Debian packages, which are not installed:$missing"
  say "Install them with: sudo apt-get install$missing"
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
if [ "$uninstall" = yes ]; then
  if [ -n "$(running_programs)" ]; then
    echo "Tavoro POS is running; quit it first." >&2
    exit 1
  fi
  rm -f "$desktop_file" "$autostart_file"
  for size in 32 128 256; do rm -f "$icon_folder/${size}x${size}/apps/tavoro-pos.png"; done
  rm -rf "${root:?}"
  echo "Tavoro POS was removed."
  echo "The data folder $data_folder was left in place (the till's database, backups and logs);"
  echo "delete it yourself only if that data is no longer needed."
  exit 0
fi

# --- install -----------------------------------------------------------------------------
previous=$(current_version || true)

# Before the switch, every failure leaves the previous version current and, for an update
# or when asked to run, starts it again.
give_up() {
  say "installing Tavoro POS $version failed: $*"
  [ -n "${staging:-}" ] && rm -rf "$staging"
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
# An update keeps the choice made at installation.
if [ "$update" = yes ] && [ -n "$previous" ] && [ ! -e "$autostart_file" ]; then
  autostart=no
fi

mkdir -p "$root" || { echo "cannot create $root" >&2; exit 1; }
say "installing Tavoro POS $version (previous: ${previous:-none})"

if [ "$update" = yes ]; then
  progress "Waiting for Tavoro POS to end..."
  wait_for_programs_to_end || give_up "Tavoro POS $previous did not end within $wait_limit seconds"
fi

progress "Unpacking..."
staging=$(mktemp -d "$root/.staging.XXXXXX") || give_up "cannot create a folder in $root"
payload_line=$(awk '/^__TAVORO_PAYLOAD__$/ { print NR + 1; exit }' "$0")
[ -n "$payload_line" ] || give_up "the installer holds no program"
tail -n +"$payload_line" "$0" | tar -xzf - -C "$staging" 2>>"$log_file" || give_up "the installer is damaged (unpacking failed)"
[ -x "$staging/$program_name" ] || give_up "the installer is damaged ($program_name is missing)"

progress "Checking what Tavoro POS needs..."
check_dependencies "$staging" || give_up "packages are missing"

progress "Installing..."
old_copy=''
if [ -e "$root/$version" ]; then
  # The same version again: the new copy replaces the old one.
  old_copy="$staging.old"
  mv "$root/$version" "$old_copy" || give_up "cannot move the old $root/$version aside"
fi
mv "$staging" "$root/$version" || give_up "cannot move the program into $root/$version"
staging=''
[ -n "$old_copy" ] && rm -rf "$old_copy"
ln -sfn "$version" "$root/.current.new" && mv -T "$root/.current.new" "$root/current" ||
  give_up "cannot switch $root/current"
# From here on the new version is current.
say "Tavoro POS $version is current"

install_entries || say "the menu and autostart entries could not all be written"
prune_versions
progress "Tavoro POS $version is installed."
[ "$quiet" = yes ] || echo
if [ "$ask" = yes ] || [ "$quiet" = no ]; then
  echo "Start it from the menu (Tavoro POS) or with: $root/current/$program_name"
  echo "Its data stays in $data_folder; uninstall with: $0 --uninstall"
fi
if [ "$run_after" = yes ]; then
  say "starting Tavoro POS $version"
  start_program
fi
exit 0
