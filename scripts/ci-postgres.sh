#!/usr/bin/env bash
# Makes sure a PostgreSQL server is installed for the store's tests, which start a
# private one of their own (initdb + pg_ctl in a temporary folder). Installs Debian's
# postgresql package only where no server binaries are found.
set -euo pipefail

if compgen -G '/usr/lib/postgresql/*/bin/initdb' >/dev/null; then
    echo "ci-postgres: server binaries present: $(ls -d /usr/lib/postgresql/*/bin | tr '\n' ' ')"
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "ci-postgres: no PostgreSQL server found and not root: install the postgresql package" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends postgresql >/dev/null
# The package starts a cluster of its own; the tests do not use it.
if command -v pg_lsclusters >/dev/null; then
    pg_lsclusters --no-header | while read -r version name _; do
        pg_ctlcluster "$version" "$name" stop || true
    done
fi
compgen -G '/usr/lib/postgresql/*/bin/initdb' >/dev/null
echo "ci-postgres: installed $(ls -d /usr/lib/postgresql/*/bin | tr '\n' ' ')"
