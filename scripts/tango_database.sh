#!/usr/bin/env bash
# Installs what a Tango database needs, as the README says: mariadb-server, then tango-db, which
# makes its database "tango" in the MariaDB that runs. Where no service manager starts MariaDB
# (a container, a chroot), it is started here for tango-db's install and stopped again.
#   tango_database.sh        (root, or a user who may sudo)
set -euo pipefail
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
installed mariadb-server && installed tango-db && exit 0
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
apt() { "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@"; }
echo "Installing: mariadb-server tango-db"
installed mariadb-server || apt mariadb-server
started=
if ! "${as_root[@]}" mariadb -e 'select 1' >/dev/null 2>&1; then
  "${as_root[@]}" install -d -o mysql -g mysql /run/mysqld
  "${as_root[@]}" mariadbd --user=mysql --bind-address=127.0.0.1 >/dev/null 2>&1 &
  started=$!
  for _ in $(seq 100); do "${as_root[@]}" mariadb -e 'select 1' >/dev/null 2>&1 && break; sleep 0.1; done
fi
installed tango-db || apt tango-db
if [ -n "$started" ]; then
  "${as_root[@]}" mariadb-admin shutdown
  wait "$started" || true
fi
