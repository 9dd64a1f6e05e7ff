"""A private PostgreSQL server for the tests and the benchmarks.

``initdb`` into a temporary folder and ``pg_ctl`` on a unix socket in that folder only
(no TCP port), run as the unprivileged ``postgres`` user when we are root, since the
server refuses to run as root. Local connections of the ``postgres`` superuser are
trusted; every other role signs in with its password, so wrong credentials are refused
as on a real server.
"""

from __future__ import annotations

import glob
import os
import pwd
import shutil
import subprocess
import tempfile
from urllib.parse import quote

import pytest

SUPERUSER = "postgres"


def server_env() -> dict[str, str]:
    """The environment for the server's programs: without the sanitizer run's preloads, which
    are for the tests' own process (under them initdb's bootstrap takes minutes)."""
    return {k: v for k, v in os.environ.items()
            if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")}


def find_bindir() -> str | None:
    """The newest server's bin folder, or None when no server is installed."""
    found = sorted(
        glob.glob("/usr/lib/postgresql/*/bin/initdb"),
        key=lambda p: int(p.split("/")[4]) if p.split("/")[4].isdigit() else 0,
    )
    if found:
        return os.path.dirname(found[-1])
    initdb = shutil.which("initdb")
    return os.path.dirname(initdb) if initdb else None


class PgServer:
    """One server in its own temporary folder; ``url()`` gives connection URLs to it."""

    def __init__(self, bindir: str, *, fsync: bool = False) -> None:
        self.bindir = bindir
        self.root = tempfile.mkdtemp(prefix="lantaris-pg-")
        self.data = os.path.join(self.root, "data")
        self.socket_dir = os.path.join(self.root, "socket")
        self.fsync = fsync
        self.as_user: list[str] = []
        if os.geteuid() == 0:
            self.as_user = ["runuser", "-u", SUPERUSER, "--"]
            entry = pwd.getpwnam(SUPERUSER)
            os.chown(self.root, entry.pw_uid, entry.pw_gid)
        os.chmod(self.root, 0o755)
        # The superuser signs in without a password: only its own user (and root) may
        # reach the socket.
        self._run("mkdir", "-m", "700", self.socket_dir)
        self._run(
            os.path.join(bindir, "initdb"), "-D", self.data, "-U", SUPERUSER, "--no-sync",
            "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8",
        )
        with open(os.path.join(self.data, "pg_hba.conf"), "w") as hba:
            hba.write(f"local all {SUPERUSER} trust\nlocal all all scram-sha-256\n")
        self.started = False

    def _run(self, *command: str) -> subprocess.CompletedProcess[str]:
        done = subprocess.run(
            [*self.as_user, *command], capture_output=True, text=True, timeout=120, cwd=self.root,
            env=server_env(),
        )
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(command)} failed: {done.stderr or done.stdout}")
        return done

    def start(self) -> None:
        options = (
            f"-k {self.socket_dir} -c listen_addresses='' -c unix_socket_permissions=0700"
            f" -c max_connections=200"
            f" -c fsync={'on' if self.fsync else 'off'}"
        )
        self._run(
            os.path.join(self.bindir, "pg_ctl"), "-D", self.data, "-l",
            os.path.join(self.root, "server.log"), "-o", options, "-w", "-t", "60", "start",
        )
        self.started = True

    def stop(self, mode: str = "fast") -> None:
        self._run(os.path.join(self.bindir, "pg_ctl"), "-D", self.data, "-m", mode, "-w", "stop")
        self.started = False

    def restart(self) -> None:
        self.stop()
        self.start()

    def url(self, dbname: str = "postgres", user: str = SUPERUSER, password: str | None = None,
            **params: str) -> str:
        auth = quote(user, safe="") + (f":{quote(password, safe='')}" if password is not None else "")
        query = "&".join(f"{k}={quote(v, safe='')}" for k, v in params.items())
        return f"postgresql://{auth}@{quote(self.socket_dir, safe='')}/{dbname}" + (
            f"?{query}" if query else "")

    def sql(self, statement: str, dbname: str = "postgres") -> str:
        """Run *statement* as the superuser through psql; its unaligned output."""
        done = subprocess.run(
            [os.path.join(self.bindir, "psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
             "-h", self.socket_dir, "-U", SUPERUSER, "-d", dbname, "-c", statement],
            capture_output=True, text=True, timeout=120, env=server_env(),
        )
        if done.returncode != 0:
            raise RuntimeError(f"psql failed: {done.stderr}")
        return done.stdout.strip()

    def close(self) -> None:
        try:
            if self.started:
                self.stop("immediate")
        finally:
            shutil.rmtree(self.root, ignore_errors=True)


def unavailable_reason() -> str | None:
    """Why the PostgreSQL tests cannot run here, or None."""
    try:
        import psycopg  # noqa: F401
    except ImportError:
        return "psycopg is not installed (pip install '.[postgres]')"
    if find_bindir() is None:
        return "no PostgreSQL server binaries (/usr/lib/postgresql/*/bin); scripts/ci-postgres.sh installs them"
    return None


@pytest.fixture(scope="session")
def psycopg_installed():
    """For tests that need the driver but no server: skipped without it, except in CI."""
    try:
        import psycopg  # noqa: F401
    except ImportError:
        if os.environ.get("CI") == "true":
            pytest.fail("PostgreSQL tests must run in CI: psycopg is not installed")
        pytest.skip("psycopg is not installed (pip install '.[postgres]')")


@pytest.fixture(scope="session")
def pg_server():
    """A running private server for the whole session; skipped without one, except in CI."""
    reason = unavailable_reason()
    if reason is not None:
        if os.environ.get("CI") == "true":
            pytest.fail(f"PostgreSQL tests must run in CI: {reason}")
        pytest.skip(reason)
    server = PgServer(find_bindir() or "")
    try:
        server.start()
        yield server
    finally:
        server.close()


_databases = iter(range(1, 1 << 30))


@pytest.fixture
def pg_url(pg_server):
    """The superuser's URL to a new empty database of its own."""
    name = f"lantaris_test_{next(_databases)}"
    pg_server.sql(f"CREATE DATABASE {name}")
    yield pg_server.url(name)
    from lantaris.check.db.sqlitedb import close_all

    close_all()
    pg_server.sql(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
