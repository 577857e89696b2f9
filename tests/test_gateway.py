"""pellquist serve: real PostgreSQL clients against the gateway, on each backend.

The gateway runs in this process on a thread of its own; psycopg, asyncpg and
psql connect to it over TCP.  Every backend holds the demo shop's two
tenants; tenant 2's rows are the marked ones (Zephyr, Yew, 9000.0), which
tenant 1's user must never see, on any path: simple and extended queries,
prepared statements, cursors, binary results, the catalogue, error messages.
"""

from __future__ import annotations

import asyncio
import datetime
import decimal
import os
import re
import socket
import sqlite3
import struct
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

import pytest


from conftest import require_module

psycopg = require_module("psycopg")
asyncpg = require_module("asyncpg")
require_module("scramp")
require_module("duckdb")

from pellquist import demo  # noqa: E402
from pellquist.gateway import backends as gw_backends  # noqa: E402
from pellquist.gateway.embedded import _catalogue, embedded  # noqa: E402
from pellquist.gateway.server import Gateway, Settings  # noqa: E402
from pellquist.gateway.statements import Plan  # noqa: E402
from pellquist.gateway.users import User, load_users, make_verifier, user_entry  # noqa: E402
from pellquist.models import Catalogue, Column, SqlString, Table  # noqa: E402


# Programs that are not Python (psql, pgjdbc, tmux, openssl) run without the
# sanitizer build's preloaded runtime, which they were not built for: under
# it psql hangs.
_SANITIZER_VARS = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                   "PYTHONMALLOC")


def foreign_env() -> dict[str, str]:
    return {k: v for k, v in os.environ.items() if k not in _SANITIZER_VARS}


def run_foreign(argv, **kwargs):
    kwargs.setdefault("env", foreign_env())
    return subprocess.run(argv, **kwargs)


# What only tenant 2 holds, and names only the database knows.
TENANT_2_MARKS = ("Zephyr", "Yew", "Oslo", "Bergen", "9000")
INTERNAL_NAMES = ("app_customer", "app_order", "app_product", "cust_", "ord_", "prod_",
                  "tenant_id", "_internal")
# A query that runs for seconds on every engine, through the wall.
SLOW = ("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 300000000) "
        "SELECT count(*) FROM r")


class Running:
    """A gateway served on an event loop in a thread of its own."""

    def __init__(self, gateway: Gateway) -> None:
        self.gateway = gateway
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        asyncio.run_coroutine_threadsafe(gateway.start(), self.loop).result(30)
        self.port = gateway.port

    def dsn(self, user: str, password: str | None = None, **extra: Any) -> str:
        parts = {"host": "127.0.0.1", "port": self.port, "user": user,
                 "password": user if password is None else password, "connect_timeout": 10,
                 **extra}
        return " ".join(f"{k}={v}" for k, v in parts.items())

    def connect(self, user: str = "alice", **kw: Any) -> Any:
        return psycopg.connect(self.dsn(user), **kw)

    def stop(self) -> None:
        asyncio.run_coroutine_threadsafe(self.gateway.close(), self.loop).result(30)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


def users(**extra: dict[str, Any]) -> dict[str, User]:
    made = {"alice": User("alice", make_verifier("alice"), {"tenant": 1}),
            "bob": User("bob", make_verifier("bob"), {"tenant": 2})}
    for name, options in extra.items():
        made[name] = User(name, make_verifier(name), {"tenant": 1}, **options)
    return made


TEST_USERS = {"slow": {"statement_timeout_ms": 300}, "single": {"max_connections": 1}}
SETTINGS = {"failure_limit": 1000, "failure_delay": 0.0}


def _typed(dialect: str, types: dict[str, dict[str, str]]) -> Catalogue:
    base = _catalogue()
    tables = [Table(t.pub_name, t.name, {k: Column(c.pub_name, types[str(t.name.name)][k])
                                         for k, c in t.columns.items()}, t.filters)
              for t in base.tables.values()]
    return Catalogue(tables, base.allowed_functions, base.fence, dialect)


PG_TYPES = {
    "app_customer": {"tenant_id": "integer", "cust_id": "integer", "cust_name": "text",
                     "cust_city": "text"},
    "app_order": {"tenant_id": "integer", "ord_id": "integer", "ord_cust": "integer",
                  "ord_total": "numeric(12,2)", "ord_day": "date"},
    "app_product": {"prod_id": "integer", "prod_label": "text"},
}


def _postgres_backend(dsn: dict[str, str], executor: ThreadPoolExecutor,
                      database: str = "gateway_shop", *settings: str) -> Any:
    admin = psycopg.connect(**dsn, autocommit=True)
    admin.execute(f"DROP DATABASE IF EXISTS {database}")
    admin.execute(f"CREATE DATABASE {database}")
    for setting in settings:
        admin.execute(f"ALTER DATABASE {database} SET {setting}")
    admin.close()
    source = demo.database()
    with psycopg.connect(**{**dsn, "dbname": database}) as db:
        for table, columns in PG_TYPES.items():
            db.execute(f"CREATE TABLE {table} ("
                       + ", ".join(f"{c} {t}" for c, t in columns.items()) + ")")
            rows = source.execute(f"SELECT {', '.join(columns)} FROM {table}").fetchall()
            with db.cursor() as cur:
                cur.executemany(f"INSERT INTO {table} VALUES ({', '.join(['%s'] * len(columns))})",
                                rows)
        # An unpublished table, and a view any catalogue query on the
        # database itself would list.
        db.execute("CREATE TABLE secret_payroll (salary integer)")
    url = f"postgresql:///{database}?host={dsn['host']}&user={dsn['user']}"
    return gw_backends.open_backend(url, executor, pool_size=4)


def _sqlite_backend(path: Path, executor: ThreadPoolExecutor) -> Any:
    source = demo.database()
    source.commit()
    target = sqlite3.connect(path)
    source.backup(target)
    target.execute("CREATE TABLE secret_payroll (salary INTEGER)")
    target.commit()
    target.close()
    return gw_backends.open_backend(f"sqlite:///{path}", executor)


@pytest.fixture(scope="module")
def executor() -> Iterator[ThreadPoolExecutor]:
    with ThreadPoolExecutor(16) as pool:
        yield pool


@pytest.fixture(scope="module")
def gateways(request, executor, tmp_path_factory) -> Iterator[dict[str, Running]]:
    """The gateways built so far, by backend, each started on first use."""
    made: dict[str, Running] = {}
    yield made
    for running in made.values():
        running.stop()


BACKENDS = ["duckdb", "postgres", "sqlite"]


@pytest.fixture(params=BACKENDS)
def gw(request, gateways, executor, tmp_path_factory) -> Running:
    return _gateway(request, request.param, gateways, executor, tmp_path_factory)


@pytest.fixture(params=["duckdb", "postgres"])
def typed_gw(request, gateways, executor, tmp_path_factory) -> Running:
    """The backends with column types (SQLite's columns have none)."""
    return _gateway(request, request.param, gateways, executor, tmp_path_factory)


def _gateway(request, name: str, gateways: dict[str, Running], executor: ThreadPoolExecutor,
             tmp_path_factory) -> Running:
    if name not in gateways:
        settings = Settings(host="127.0.0.1", port=0, **SETTINGS)
        if name == "duckdb":
            catalogue, _, backend = embedded(executor)
        elif name == "postgres":
            dsn = request.getfixturevalue("postgres_dsn")
            backend = _postgres_backend(dsn, executor)
            catalogue = _typed("postgres", PG_TYPES)
        else:
            backend = _sqlite_backend(tmp_path_factory.mktemp("gw") / "shop.db", executor)
            base = demo.catalogue()
            catalogue = Catalogue(list(base.tables.values()), dialect="sqlite")
        gateways[name] = Running(Gateway(catalogue, users(**TEST_USERS), backend, settings))
    return gateways[name]


def _no_leak(text: str) -> None:
    for mark in TENANT_2_MARKS + INTERNAL_NAMES:
        assert mark not in text, f"{mark!r} leaked in {text!r}"


# ---- startup and authentication -------------------------------------------------------

def test_startup_reports_what_clients_expect(gw):
    with gw.connect() as conn:
        status = conn.info.parameter_status
        assert status("server_version") == "16.0"
        assert status("client_encoding") == "UTF8" and status("server_encoding") == "UTF8"
        assert status("DateStyle") == "ISO, MDY"
        assert status("integer_datetimes") == "on"
        assert status("standard_conforming_strings") == "on"
        assert status("is_superuser") == "off"
        assert status("session_authorization") == "alice"
        pid = conn.info.backend_pid
        assert pid > 0
        assert conn.execute("SELECT pg_backend_pid()").fetchone() == (pid,)
        with gw.connect() as other:
            assert other.info.backend_pid != pid


@pytest.mark.parametrize("user, password", [("alice", "wrong"), ("mallory", "alice")])
def test_failed_login_says_the_same_for_unknown_user_and_wrong_password(gw, user, password):
    with pytest.raises(psycopg.OperationalError) as e:
        psycopg.connect(gw.dsn(user, password))
    assert f'password authentication failed for user "{user}"' in str(e.value)


def test_failed_logins_are_rate_limited_and_slow_handshakes_time_out(executor):
    catalogue, demo_users, backend = embedded(executor)
    settings = Settings(host="127.0.0.1", port=0, failure_limit=2, failure_delay=0.0,
                        handshake_timeout=0.5)
    running = Running(Gateway(catalogue, demo_users, backend, settings))
    try:
        for _ in range(2):
            with pytest.raises(psycopg.OperationalError):
                psycopg.connect(running.dsn("bob", "guess"))
        # Now even the right password fails, and says nothing more.
        with pytest.raises(psycopg.OperationalError, match='failed for user "bob"'):
            psycopg.connect(running.dsn("bob", "bob"))
        # A client that sends nothing is dropped when the handshake times out.
        with socket.create_connection(("127.0.0.1", running.port)) as raw:
            raw.settimeout(5)
            started = time.monotonic()
            data = raw.recv(1000)
            assert time.monotonic() - started < 4
            assert b"timeout during authentication" in data or data == b""
    finally:
        running.stop()


def _startup(port: int, first: bytes) -> bytes:
    with socket.create_connection(("127.0.0.1", port)) as raw:
        raw.settimeout(5)
        raw.sendall(first)
        return raw.recv(1)


@pytest.mark.parametrize("code", [80877103, 80877104])
def test_ssl_and_gss_requests_are_answered_no(gw, code):
    assert _startup(gw.port, struct.pack("!ii", 8, code)) == b"N"


def test_oversized_messages_are_refused(gw):
    with gw.connect() as conn:
        with pytest.raises(psycopg.OperationalError, match="over the limit"):
            conn.execute("SELECT 1 -- " + "x" * (9 * 1024 * 1024))


def test_users_file_round_trip(tmp_path):
    path = tmp_path / "users.toml"
    # A password with characters base64 never writes: the verifier's salt
    # and keys may hold any short run of letters by chance.
    password = "carol's pw!"
    path.write_text(user_entry("carol", password, {"tenant": 3, "region": SqlString("EU")}))
    carol = load_users(path)["carol"]
    assert carol.params == {"tenant": 3, "region": SqlString("EU")}
    assert password not in path.read_text() and "pw!" not in path.read_text()


# ---- tenant isolation on every path ------------------------------------------------------

def test_simple_query_sees_only_its_tenant(gw):
    with gw.connect(autocommit=True) as conn:
        cur = conn.cursor()
        cur.execute("SELECT id, name, city FROM sales.customers ORDER BY id; "
                    "SELECT name FROM sales.products ORDER BY id")
        assert [r[1] for r in cur.fetchall()] == ["Ada Shop", "Brill & Co", "Cobalt"]
        assert cur.nextset()
        assert [r[0] for r in cur.fetchall()] == ["Widget", "Gadget", "Sprocket"]
        assert cur.pgresult is not None and cur.pgresult.ftable(0) == 0
    with gw.connect("bob", autocommit=True) as conn:
        names = [r[0] for r in conn.execute("SELECT name FROM sales.customers ORDER BY id")]
        assert names == ["Zephyr Ltd", "Yew Works"]


def test_extended_query_with_parameters_and_prepared_statements(gw):
    with gw.connect(autocommit=True) as conn:
        sql = "SELECT id, name FROM sales.customers WHERE id >= %s ORDER BY id"
        for prepare in (False, True, True):
            rows = conn.execute(sql, ("1",), prepare=prepare).fetchall()
            assert [str(r[1]) for r in rows] == ["Ada Shop", "Brill & Co", "Cobalt"]
        # A string parameter is data, never SQL: an injection reads nothing.
        assert conn.execute("SELECT id FROM sales.customers WHERE name = %s",
                            ("x' OR '1'='1",)).fetchall() == []
        total = conn.execute("SELECT count(*) FROM sales.orders WHERE customer_id = %s",
                             ("1",)).fetchone()
        assert int(total[0]) == 2


def test_parameter_placeholders_are_only_real_ones(gw):
    with gw.connect(autocommit=True) as conn:
        # '$1' in a string is text, and the client's string stays its own.
        rows = conn.execute("SELECT name FROM sales.customers WHERE name <> '$1' AND id = %s",
                            ("2",)).fetchall()
        assert [r[0] for r in rows] == ["Brill & Co"]
        with pytest.raises(psycopg.errors.UndefinedParameter):
            conn.execute(psycopg.sql.SQL("SELECT name FROM sales.customers WHERE id = $1"))


def test_server_side_cursor_streams_in_batches(gw):
    with gw.connect() as conn:
        with conn.cursor(name="walk") as cur:
            cur.itersize = 2
            cur.execute("SELECT id, name FROM sales.customers ORDER BY id")
            assert [r[1] for r in cur] == ["Ada Shop", "Brill & Co", "Cobalt"]
        with conn.cursor(name="filtered") as cur:
            cur.execute("SELECT name FROM sales.customers WHERE id > %s ORDER BY id", ("1",))
            assert cur.fetchmany(1) == [("Brill & Co",)]
            assert cur.fetchall() == [("Cobalt",)]
        conn.commit()
        cur = conn.cursor()
        cur.execute("DECLARE c CURSOR FOR SELECT id FROM sales.orders ORDER BY id")
        cur.execute("FETCH 3 FROM c")
        assert [int(r[0]) for r in cur.fetchall()] == [10, 11, 12]
        cur.execute("FETCH ALL FROM c")
        assert [int(r[0]) for r in cur.fetchall()] == [13]
        cur.execute("CLOSE c")
        with pytest.raises(psycopg.errors.FeatureNotSupported):
            cur.execute("DECLARE h CURSOR WITH HOLD FOR SELECT id FROM sales.orders")
        conn.rollback()
        with pytest.raises(psycopg.errors.NoActiveSqlTransaction):
            conn.execute("COMMIT")
            conn.autocommit = True
            conn.execute("DECLARE d CURSOR FOR SELECT id FROM sales.orders")


def test_binary_results_with_psycopg(typed_gw):
    with typed_gw.connect(autocommit=True) as conn:
        cur = conn.cursor(binary=True)
        cur.execute("SELECT o.id, c.name, o.amount, o.ordered_on FROM sales.orders AS o "
                    "JOIN sales.customers AS c ON c.id = o.customer_id ORDER BY o.id")
        rows = cur.fetchall()
        assert [r[0] for r in rows] == [10, 11, 12, 13]
        assert rows[0][1] == "Ada Shop" and float(rows[0][2]) == 120.0
        assert rows[0][3] == datetime.date(2026, 1, 4)
        _no_leak(repr(rows))


def test_asyncpg_binary_prepared_and_portal_suspension(typed_gw):
    async def run() -> None:
        conn = await asyncpg.connect(host="127.0.0.1", port=typed_gw.port, user="bob",
                                     password="bob")
        try:
            rows = await conn.fetch("SELECT id, amount, ordered_on FROM sales.orders "
                                    "WHERE customer_id = $1 ORDER BY id", 1)
            assert [(r["id"], float(r["amount"])) for r in rows] == [(10, 9000.0)]
            assert rows[0]["ordered_on"] == datetime.date(2026, 1, 5)
            statement = await conn.prepare("SELECT count(*) AS n, sum(amount) AS total "
                                           "FROM sales.orders")
            for _ in range(2):
                n, total = await statement.fetchrow()
                assert (n, decimal.Decimal(str(total))) == (2, decimal.Decimal("9015"))
            tables = await conn.fetch("SELECT table_name FROM information_schema.tables "
                                      "WHERE table_schema = $1 ORDER BY 1", "sales")
            assert [r[0] for r in tables] == ["customers", "orders", "products"]
            # Parameter types told from a comparison, a cast and an IN list.
            typed = await conn.fetch(
                "SELECT id FROM sales.orders WHERE amount > $1 AND ordered_on >= $2 "
                "AND id IN ($3, 12) AND CAST($4 AS INTEGER) = 1 ORDER BY id",
                10.5, datetime.date(2026, 1, 1), 10, 1)
            assert [r["id"] for r in typed] == [10]
            async with conn.transaction():
                names = [r["name"] async for r in conn.cursor(
                    "SELECT name FROM sales.customers ORDER BY id", prefetch=1)]
            assert names == ["Zephyr Ltd", "Yew Works"]
        finally:
            await conn.close()

    asyncio.run(run())


def test_asyncpg_on_sqlite_reads_text(gateways, executor, tmp_path_factory, request):
    running = _gateway(request, "sqlite", gateways, executor, tmp_path_factory)

    async def run() -> list[Any]:
        conn = await asyncpg.connect(host="127.0.0.1", port=running.port, user="alice",
                                     password="alice")
        try:
            return await conn.fetch("SELECT name FROM sales.customers WHERE id = $1", "3")
        finally:
            await conn.close()

    assert [r["name"] for r in asyncio.run(run())] == ["Cobalt"]


# ---- what is refused, and what errors say ----------------------------------------------

@pytest.mark.parametrize("sql, sqlstate", [
    ("SELECT * FROM app_customer", "42P01"),
    ("SELECT * FROM secret_payroll", "42P01"),
    ("SELECT tenant_id FROM sales.customers", None),
    ("DELETE FROM sales.orders", "42501"),
    ("CREATE TABLE sales.x (a int)", "42501"),
    ("SELECT name FROM sales.customers WHERE id IN (SELECT cust_id FROM app_customer)", "42P01"),
    ("COPY sales.customers TO STDOUT", None),
    ("SET ROLE postgres", "42501"),
])
def test_refused_statements(gw, sql, sqlstate):
    with gw.connect(autocommit=True) as conn:
        with pytest.raises(psycopg.Error) as e:
            conn.execute(sql)
        if sqlstate:
            assert e.value.sqlstate == sqlstate
        assert "tenant" not in str(e.value).replace(sql, "")
        # The connection goes on.
        assert conn.execute("SELECT count(*) FROM sales.customers").fetchone()[0] in (3, "3")


@pytest.mark.parametrize("sql", [
    "SELECT CAST(name AS INTEGER) FROM sales.customers",
    "SELECT CAST(city AS DATE) FROM sales.customers",
])
def test_backend_errors_are_scrubbed(typed_gw, sql):
    # (SQLite casts any text without an error.)
    with typed_gw.connect("bob", autocommit=True) as conn:
        with pytest.raises(psycopg.Error) as e:
            conn.execute(sql).fetchall()
    error = e.value
    assert error.sqlstate and len(error.sqlstate) == 5
    text = " ".join(str(x) for x in (str(error), error.diag.message_detail,
                                     error.diag.message_hint, error.diag.table_name,
                                     error.diag.column_name, error.diag.internal_query))
    for mark in INTERNAL_NAMES + ("Zephyr", "Yew", "Ada"):
        assert mark not in text


# ---- the catalogue: the published schema only --------------------------------------------

@pytest.mark.parametrize("sql", [
    "SELECT table_schema, table_name FROM information_schema.tables "
    "WHERE table_schema NOT IN ('pg_catalog', 'information_schema') ORDER BY 1, 2",
    "SELECT table_name, column_name, data_type FROM information_schema.columns "
    "WHERE table_schema = 'sales' ORDER BY table_name, ordinal_position",
    "SELECT relname FROM pg_catalog.pg_class ORDER BY 1",
    "SELECT attname FROM pg_attribute",
    "SELECT count(*) FROM pg_catalog.pg_class c JOIN sales.customers s ON true",
    "SELECT name, setting FROM pg_settings",
])
def test_catalogue_queries_see_the_published_schema(gw, sql):
    with gw.connect(autocommit=True) as conn:
        rows = conn.execute(sql).fetchall()
    text = repr(rows)
    _no_leak(text)
    assert "secret_payroll" not in text
    assert not re.search(r"/(root|home|tmp|etc|var|usr|work)\b", text), "a host path"
    if "information_schema.tables" in sql:
        assert rows == [("sales", "customers"), ("sales", "orders"), ("sales", "products")]
    if "information_schema.columns" in sql:
        assert ("customers", "name", "VARCHAR") in rows
        assert [r[1] for r in rows if r[0] == "orders"] == ["id", "customer_id", "amount",
                                                            "ordered_on"]
    if "JOIN sales.customers" in sql:
        assert rows == [(0,)]


def test_catalogue_takes_only_selects(gw):
    with gw.connect(autocommit=True) as conn:
        with pytest.raises(psycopg.Error, match="only SELECT"):
            conn.execute("CREATE TABLE pg_mine AS SELECT * FROM pg_class")
        with pytest.raises(psycopg.Error):
            conn.execute("SELECT * FROM read_text('/etc/passwd') AS pg_x")


def test_psql_lists_the_published_tables(gw):
    env = {**foreign_env(), "PGPASSWORD": "alice", "PGCONNECT_TIMEOUT": "10"}
    out = subprocess.run(["psql", "-X", "-h", "127.0.0.1", "-p", str(gw.port), "-U", "alice",
                          "-c", r"\dt sales.*", "-c", r"\d sales.customers", "-c", r"\dn",
                          "-c", "SELECT name FROM sales.customers"],
                         capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    assert not out.stderr
    listing, columns, schemas, rows = out.stdout.split("\n\n")[:4]
    for table in ("customers", "orders", "products"):
        assert f"sales  | {table}" in listing
    assert 'Table "sales.customers"' in columns
    assert [line.split("|")[0].strip() for line in columns.splitlines()[3:]] == [
        "id", "name", "city"]
    assert "sales" in schemas and "pellquist_catalog" not in schemas
    assert "Ada Shop" in rows
    _no_leak(out.stdout)


# ---- housekeeping, transactions, limits ----------------------------------------------------

def test_housekeeping_is_answered_by_the_gateway(gw):
    with gw.connect(autocommit=True) as conn:
        assert "PostgreSQL 16.0" in conn.execute("SELECT version()").fetchone()[0]
        assert conn.execute("SELECT current_schema()").fetchone() == ("public",)
        conn.execute("SET application_name = 'report'")
        assert conn.info.parameter_status("application_name") == "report"
        assert conn.execute("SHOW application_name").fetchone() == ("report",)
        conn.execute("SET search_path TO sales")
        conn.execute("RESET ALL")
        conn.execute("DISCARD ALL")
        with pytest.raises(psycopg.errors.UndefinedObject):
            conn.execute("SHOW no_such_setting")
        conn.execute("BEGIN")
        assert conn.info.transaction_status == psycopg.pq.TransactionStatus.INTRANS
        with pytest.raises(psycopg.Error):
            conn.execute("SELECT * FROM nowhere")
        assert conn.info.transaction_status == psycopg.pq.TransactionStatus.INERROR
        with pytest.raises(psycopg.errors.InFailedSqlTransaction):
            conn.execute("SELECT 1")
        conn.execute("ROLLBACK")
        assert conn.info.transaction_status == psycopg.pq.TransactionStatus.IDLE


def test_transactions_with_psycopg(gw):
    with gw.connect() as conn:
        assert len(conn.execute("SELECT id FROM sales.customers").fetchall()) == 3
        assert conn.info.transaction_status == psycopg.pq.TransactionStatus.INTRANS
        assert len(conn.execute("SELECT id FROM sales.orders").fetchall()) == 4
        conn.commit()
        assert conn.info.transaction_status == psycopg.pq.TransactionStatus.IDLE


def cancel_a_slow_query(conn, after: float, within: float) -> None:
    """Cancels a slow query of ``conn`` from another thread ``after`` seconds
    in: it stops within ``within`` seconds, and the session goes on."""
    timer = threading.Timer(after, conn.cancel_safe)
    timer.start()
    started = time.monotonic()
    with pytest.raises(psycopg.errors.QueryCanceled):
        conn.execute(SLOW).fetchall()
    timer.join()
    assert time.monotonic() - started < within
    assert conn.execute("SELECT count(*) FROM sales.customers").fetchone()[0] in (3, "3")


def test_cancel_stops_a_running_query(gw):
    with gw.connect(autocommit=True) as conn:
        cancel_a_slow_query(conn, 0.5, 20)


def test_statement_timeout_per_user(gw):
    with psycopg.connect(gw.dsn("slow"), autocommit=True) as conn:
        started = time.monotonic()
        with pytest.raises(psycopg.errors.QueryCanceled, match="statement timeout"):
            conn.execute(SLOW).fetchall()
        assert time.monotonic() - started < 10
        assert conn.execute("SELECT count(*) FROM sales.customers").fetchone()[0] in (3, "3")


def test_connection_cap_per_tenant(gw):
    with psycopg.connect(gw.dsn("single")):
        with pytest.raises(psycopg.OperationalError, match="too many connections"):
            psycopg.connect(gw.dsn("single"))
    with psycopg.connect(gw.dsn("single")):
        pass


def test_idle_in_transaction_times_out(executor):
    catalogue, demo_users, backend = embedded(executor)
    settings = Settings(host="127.0.0.1", port=0, idle_in_transaction_timeout=0.3,
                        failure_delay=0.0)
    running = Running(Gateway(catalogue, demo_users, backend, settings))
    try:
        with running.connect() as conn:
            conn.execute("SELECT id FROM sales.customers")
            time.sleep(1.0)
            with pytest.raises(psycopg.Error, match="idle-in-transaction"):
                conn.execute("SELECT id FROM sales.customers")
            assert conn.closed
    finally:
        running.stop()


# ---- the command line -----------------------------------------------------------------------

def test_serve_command_demo_and_add_user(tmp_path):
    exe = [sys.executable, "-m", "pellquist"]
    users_file = tmp_path / "users.toml"
    added = subprocess.run(exe + ["serve", "--users", str(users_file), "--add-user", "dora",
                                  "--param", "tenant=2", "--password-stdin"],
                           input="s3cret\n", capture_output=True, text=True, timeout=60)
    assert added.returncode == 0, added.stderr
    assert load_users(users_file)["dora"].params == {"tenant": 2}
    assert "s3cret" not in users_file.read_text()

    server = subprocess.Popen(exe + ["serve", "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        port = None
        assert server.stdout is not None
        for line in server.stdout:
            if line.startswith("listening on"):
                port = int(line.split()[2].rsplit(":", 1)[1].rstrip(";"))
                break
        assert port, server.stderr.read() if server.stderr else ""
        env = {**foreign_env(), "PGPASSWORD": "bob"}
        out = subprocess.run(["psql", "-X", "-A", "-t", "-h", "127.0.0.1", "-p", str(port),
                              "-U", "bob", "-c", "SELECT name FROM sales.customers ORDER BY id"],
                             capture_output=True, text=True, env=env, timeout=60)
        assert out.stdout.split("\n")[:2] == ["Zephyr Ltd", "Yew Works"], out.stderr
    finally:
        server.terminate()
        server.wait(20)


def test_tls_when_a_certificate_is_given(executor, tmp_path):
    from pellquist.gateway.server import tls_context

    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    run_foreign(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=60)
    catalogue, demo_users, backend = embedded(executor)
    settings = Settings(host="127.0.0.1", port=0, failure_delay=0.0, tls_required=True,
                        tls=tls_context(str(cert), str(key)))
    running = Running(Gateway(catalogue, demo_users, backend, settings))
    try:
        with psycopg.connect(running.dsn("alice", sslmode="require")) as conn:
            assert conn.pgconn.ssl_in_use
            assert len(conn.execute("SELECT id FROM sales.customers").fetchall()) == 3
        with pytest.raises(psycopg.OperationalError, match="only TLS"):
            psycopg.connect(running.dsn("alice", sslmode="disable"))
    finally:
        running.stop()


class _Recording(gw_backends.DuckDBBackend):
    """The embedded backend, keeping every statement it is given to run."""

    def __init__(self, executor: ThreadPoolExecutor, db: Any) -> None:
        super().__init__(executor, db)
        self.ran: list[str] = []

    def execute(self, cur: Any, sql: str, args: list[Any]) -> list[Any]:
        self.ran.append(sql)
        return super().execute(cur, sql, args)


def test_only_the_rewrite_reaches_the_data_backend(executor):
    catalogue, demo_users, backend = embedded(executor)
    recording = _Recording(executor, backend.db)
    settings = Settings(host="127.0.0.1", port=0, failure_delay=0.0)
    running = Running(Gateway(catalogue, demo_users, recording, settings))
    try:
        with running.connect() as conn:
            for sql in ["SELECT name FROM sales.customers", "SHOW DateStyle",
                        "SELECT relname FROM pg_class", "SELECT version()",
                        "SELECT * FROM information_schema.columns", "SET extra_float_digits = 3",
                        "SELECT pg_backend_pid()", "SELECT * FROM app_customer"]:
                try:
                    conn.execute(sql).fetchall()
                except psycopg.Error:
                    conn.rollback()
            conn.execute("SELECT id FROM sales.orders WHERE amount > %s", ("100",)).fetchall()
            with conn.cursor(name="c") as cur:
                cur.execute("SELECT name FROM sales.products")
                cur.fetchall()
    finally:
        running.stop()
    assert len(recording.ran) >= 3
    for sql in recording.ran:
        # Each reads a published table through the rewrite's subquery.
        assert 'AS "sales_' in sql and "FROM \"app_" in sql, sql
        assert "pg_" not in sql and "information_schema" not in sql


# ---- the protocol in detail ---------------------------------------------------------------

def test_pipeline_skips_to_sync_after_an_error(gw):
    with gw.connect(autocommit=True) as conn:
        sent = []
        with pytest.raises(psycopg.errors.UndefinedTable):
            with conn.pipeline():
                sent.append(conn.execute("SELECT name FROM sales.customers WHERE id = %s",
                                         ("1",)))
                sent.append(conn.execute("SELECT * FROM app_order"))
                # psycopg raises as soon as it reads the error, which may be
                # before this is sent; sent, it gets no result.
                sent.append(conn.execute("SELECT id FROM sales.products"))
        assert sent[0].fetchall() == [("Ada Shop",)]
        if len(sent) == 3:
            with pytest.raises(psycopg.ProgrammingError, match="no result"):
                sent[2].fetchall()
        # After the Sync the session is usable, outside any transaction.
        assert conn.info.transaction_status == psycopg.pq.TransactionStatus.IDLE
        assert len(conn.execute("SELECT id FROM sales.products").fetchall()) == 3


def test_simple_query_stops_at_the_failing_statement(gw):
    with gw.connect(autocommit=True) as conn:
        cur = conn.cursor()
        with pytest.raises(psycopg.Error):
            cur.execute("BEGIN; SELECT id FROM sales.products; SELECT * FROM nowhere; "
                        "SELECT id FROM sales.customers")
        assert conn.info.transaction_status == psycopg.pq.TransactionStatus.INERROR
        cur.execute("ROLLBACK")
        assert conn.info.transaction_status == psycopg.pq.TransactionStatus.IDLE


def test_binary_values_as_asyncpg_decodes_them(typed_gw):
    sql = ("SELECT amount > 100 AS big, CAST(amount - 1000.005 AS DECIMAL(12, 3)) AS delta, "
           "CAST(ordered_on AS TIMESTAMP) AS at, CAST(id AS BIGINT) AS big_id, "
           "CAST(id AS SMALLINT) AS small_id, CAST(amount AS REAL) AS real_amount, "
           "CAST(0.0001 AS DECIMAL(10, 4)) AS tiny FROM sales.orders ORDER BY id")

    async def run() -> list[Any]:
        conn = await asyncpg.connect(host="127.0.0.1", port=typed_gw.port, user="alice",
                                     password="alice")
        try:
            return list(await conn.fetch(sql))
        finally:
            await conn.close()

    rows = asyncio.run(run())
    assert [r["big"] for r in rows] == [True, False, False, True]
    assert [r["delta"] for r in rows] == [decimal.Decimal(x) for x in
                                          ("-880.005", "-964.505", "-901.005", "-590.005")]
    assert rows[0]["at"] == datetime.datetime(2026, 1, 4)
    assert [r["big_id"] for r in rows] == [10, 11, 12, 13]
    assert rows[1]["small_id"] == 11 and rows[1]["real_amount"] == 35.5
    assert rows[0]["tiny"] == decimal.Decimal("0.0001")


def _scram_first(port: int, user: str) -> str:
    """The server-first message of a SCRAM exchange for ``user``, read raw."""
    from scramp import ScramClient

    client = ScramClient(["SCRAM-SHA-256"], user, "whatever")
    with socket.create_connection(("127.0.0.1", port)) as raw:
        raw.settimeout(5)
        body = struct.pack("!i", 196608) + b"user\x00" + user.encode() + b"\x00\x00"
        raw.sendall(struct.pack("!i", len(body) + 4) + body)
        kind, length = struct.unpack("!ci", raw.recv(5))
        assert kind == b"R" and b"SCRAM-SHA-256" in raw.recv(length - 4)
        first = client.get_client_first().encode()
        payload = b"SCRAM-SHA-256\x00" + struct.pack("!i", len(first)) + first
        raw.sendall(b"p" + struct.pack("!i", len(payload) + 4) + payload)
        kind, length = struct.unpack("!ci", raw.recv(5))
        data = b""
        while len(data) < length - 4:
            data += raw.recv(length - 4 - len(data))
        assert kind == b"R" and struct.unpack("!i", data[:4])[0] == 11
        return data[4:].decode()


def test_an_unknown_user_gets_an_exchange_like_a_real_one(gw):
    def salt_and_count(user: str) -> tuple[str, str]:
        fields = dict(part.split("=", 1) for part in _scram_first(gw.port, user).split(","))
        return fields["s"], fields["i"]

    real, unknown = salt_and_count("alice"), salt_and_count("mallory")
    assert salt_and_count("alice") == real and salt_and_count("mallory") == unknown
    assert real[1] == unknown[1] and len(real[0]) == len(unknown[0])
    assert real[0] != unknown[0]


def test_cancel_needs_the_key(gw):
    with gw.connect(autocommit=True) as conn:
        pid = conn.info.backend_pid

        def wrong_key() -> None:
            with socket.create_connection(("127.0.0.1", gw.port)) as raw:
                raw.sendall(struct.pack("!iiiI", 16, 80877102, pid, 12345))

        timer = threading.Timer(0.3, wrong_key)
        timer.start()
        rows = conn.execute("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r "
                            "WHERE n < 300000) SELECT count(*) FROM r").fetchall()
        timer.join()
        assert int(rows[0][0]) == 300000


@pytest.mark.parametrize("text, problem", [
    ('[users.x]\nscram = "plain-password"\n', "scram"),
    ('[users.x]\nscram = "%s"\nparams = { tenant = [1, 2] }\n', "not a param value"),
    ('[users.x]\nscram = "%s"\nparams = { tenant = "a\\\\b" }\n', "backslash"),
    ('[users.x]\nscram = "%s"\nmax_connections = 0\n', "positive"),
    ('[users.x]\nscram = "%s"\nrole = "admin"\n', "unknown key"),
])
def test_bad_users_files_are_refused(tmp_path, text, problem):
    from pellquist.gateway.users import UsersError

    path = tmp_path / "users.toml"
    path.write_text(text.replace("%s", make_verifier("x").text()))
    with pytest.raises(UsersError, match=problem):
        load_users(path)


def test_sessions_wait_for_a_free_postgres_connection(request, gateways, executor,
                                                      tmp_path_factory):
    """A pool of one connection: a transaction holds it to its end, and the
    next session's query waits for it, without holding a worker thread."""
    _gateway(request, "postgres", gateways, executor, tmp_path_factory)
    dsn = request.getfixturevalue("postgres_dsn")
    two_threads = ThreadPoolExecutor(2)
    backend = gw_backends.open_backend(
        f"postgresql:///gateway_shop?host={dsn['host']}&user={dsn['user']}", two_threads,
        pool_size=1)
    settings = Settings(host="127.0.0.1", port=0, failure_delay=0.0)
    running = Running(Gateway(_typed("postgres", PG_TYPES), users(), backend, settings))
    try:
        holder = running.connect()
        holder.execute("SELECT id FROM sales.customers").fetchall()
        results: list[Any] = []
        waiters = [threading.Thread(target=lambda: results.append(
            psycopg.connect(running.dsn("bob"), autocommit=True).execute(
                "SELECT count(*) FROM sales.customers").fetchone())) for _ in range(3)]
        for waiter in waiters:
            waiter.start()
        time.sleep(0.5)
        assert results == []
        # Housekeeping needs no connection, and is not kept waiting.
        assert holder.execute("SHOW DateStyle").fetchone() == ("ISO, MDY",)
        holder.commit()
        for waiter in waiters:
            waiter.join(20)
        assert results == [(2,)] * 3
        holder.close()
    finally:
        running.stop()
        two_threads.shutdown()


# 6**5 = 7,776 rows: many chunks of a streamed result.
_MANY = ("SELECT a.ord_id, b.ord_id, c.ord_id, d.ord_id, e.ord_id FROM app_order a, app_order b, "
         "app_order c, app_order d, app_order e ORDER BY 1, 2, 3, 4, 5")


def test_a_streamed_result_shares_its_connection_safely(request, gateways, executor,
                                                        tmp_path_factory):
    """Outside a transaction block a query streams on its connection.  On a
    pool of one connection: a second query while the first still streams
    gets its own rows and leaves the first one's whole; a result the client
    stops reading, and a failed query, leave the connection idle for the
    next; and every query runs read-only."""
    _gateway(request, "postgres", gateways, executor, tmp_path_factory)
    dsn = request.getfixturevalue("postgres_dsn")
    backend = gw_backends.open_backend(
        f"postgresql:///gateway_shop?host={dsn['host']}&user={dsn['user']}", executor,
        pool_size=1)
    with psycopg.connect(**{**dsn, "dbname": "gateway_shop"}) as db:
        expected = [list(map(str, r)) for r in db.execute(_MANY).fetchall()]
        ids = [[str(r[0])] for r in db.execute("SELECT ord_id FROM app_order ORDER BY 1")]
    assert len(expected) == 6 ** 5

    def text(rows: list[Any]) -> list[list[str]]:
        return [[v.decode() for v in row] for row in rows]

    async def scenario() -> None:
        await backend.start()
        try:
            session = backend.session(None)
            first = await session.open(_MANY, [], False)
            head = await first.fetch(10)
            second = await session.open("SELECT ord_id FROM app_order ORDER BY 1", [], False)
            assert text(await second.fetch(100)) == ids
            assert second.done
            assert text(head + await first.fetch(10_000)) == expected
            assert first.done

            stopped = await session.open(_MANY, [], False)
            await stopped.fetch(10)
            await stopped.close()
            with pytest.raises(gw_backends.GatewayError) as failed:
                await session.open("SELECT 1 / (ord_id - ord_id) FROM app_order", [], False)
            assert failed.value.sqlstate == "22012"
            # A failure after the first chunks: told at the fetch that meets it.
            late = await session.open("SELECT 1 / (g - 3000) FROM generate_series(1, 5000) g",
                                      [], False)
            assert len(await late.fetch(500)) == 500
            with pytest.raises(gw_backends.GatewayError) as failed:
                await late.fetch(10_000)
            assert failed.value.sqlstate == "22012"
            with pytest.raises(gw_backends.GatewayError) as written:
                await session.open("CREATE TABLE pellquist_written (a integer)", [], False)
            assert written.value.sqlstate == "25006"

            other = backend.session(None)
            again = await other.open(_MANY, [], False)
            assert text(await again.fetch(10_000)) == expected
            await other.close()
            await session.close()
        finally:
            await backend.stop()

    asyncio.run(scenario())


# ---- JDBC ------------------------------------------------------------------------------------

JDBC_JAR = Path("/usr/share/java/postgresql.jar")
DATA = Path(__file__).parent / "data" / "gateway"


@pytest.fixture(scope="module")
def jdbc_probe(tmp_path_factory) -> Path:
    """tests/data/gateway/JdbcProbe.java, compiled against Debian's pgjdbc."""
    import shutil

    if shutil.which("javac") is None or shutil.which("java") is None:
        pytest.skip("no Java compiler: apt-get install openjdk-17-jdk-headless")
    if not JDBC_JAR.is_file():
        pytest.skip(f"{JDBC_JAR} not found: apt-get install libpostgresql-jdbc-java")
    out = tmp_path_factory.mktemp("jdbc")
    run_foreign(["javac", "-d", str(out), "-cp", str(JDBC_JAR), str(DATA / "JdbcProbe.java")],
                   check=True, capture_output=True, timeout=120)
    return out


@pytest.mark.parametrize("user", ["alice", "bob"])
def test_jdbc_metadata_prepared_statements_and_fetch_size(typed_gw, jdbc_probe, user):
    out = run_foreign(["java", "-cp", f"{JDBC_JAR}:{jdbc_probe}", "JdbcProbe",
                          f"jdbc:postgresql://127.0.0.1:{typed_gw.port}/anything", user, user],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    lines = out.stdout.splitlines()
    assert lines[-1] == "done"
    assert [x for x in lines if x.startswith("table ")] == [
        "table sales.customers TABLE", "table sales.orders TABLE", "table sales.products TABLE"]
    schemas = [x.split()[1] for x in lines if x.startswith("schema ")]
    assert "sales" in schemas and "main" not in schemas and "pellquist_catalog" not in schemas
    columns = [x.split()[1] for x in lines if x.startswith("column ")]
    assert columns == ["customers.id", "customers.name", "customers.city", "orders.id",
                       "orders.customer_id", "orders.amount", "orders.ordered_on",
                       "products.id", "products.name"]
    assert "primary keys read" in lines
    assert int(next(x for x in lines if x.startswith("types ")).split()[1]) >= 10
    names = ("Ada Shop|Brill & Co|Cobalt" if user == "alice" else "Zephyr Ltd|Yew Works")
    # Seven runs: the driver names a server-side statement from the fifth on.
    assert [x for x in lines if x.startswith("prepared ")] == [
        f"prepared {i} {names}" for i in range(1, 8)]
    fetched = next(x for x in lines if x.startswith("fetched "))
    if user == "alice":
        assert fetched == "fetched 10:Ada Shop|11:Ada Shop|12:Brill & Co|13:Cobalt"
        _no_leak(out.stdout)
    else:
        assert fetched == "fetched 10:Zephyr Ltd|11:Yew Works"
    for name in INTERNAL_NAMES:
        assert name not in out.stdout


# ---- SQLAlchemy ------------------------------------------------------------------------------

def test_sqlalchemy_inspector_sees_the_published_schema(typed_gw):
    sqlalchemy = require_module("sqlalchemy")
    engine = sqlalchemy.create_engine(
        f"postgresql+psycopg://alice:alice@127.0.0.1:{typed_gw.port}/anything",
        poolclass=sqlalchemy.pool.NullPool)
    try:
        inspector = sqlalchemy.inspect(engine)
        assert inspector.get_schema_names() == ["sales"]
        assert sorted(inspector.get_table_names(schema="sales")) == [
            "customers", "orders", "products"]
        columns = inspector.get_columns("orders", schema="sales")
        assert [c["name"] for c in columns] == ["id", "customer_id", "amount", "ordered_on"]
        assert isinstance(columns[0]["type"], sqlalchemy.Integer)
        assert isinstance(columns[3]["type"], sqlalchemy.Date)
        assert inspector.get_pk_constraint("orders", schema="sales")["constrained_columns"] == []
        assert inspector.get_foreign_keys("orders", schema="sales") == []
        assert inspector.get_indexes("orders", schema="sales") == []
        assert inspector.has_table("customers", schema="sales")
        assert not inspector.has_table("app_customer", schema="sales")
        with engine.connect() as conn:
            orders = sqlalchemy.Table("orders", sqlalchemy.MetaData(), schema="sales",
                                      autoload_with=conn)
            rows = conn.execute(sqlalchemy.select(orders.c.id).where(
                orders.c.customer_id == 1).order_by(orders.c.id)).fetchall()
            assert [r[0] for r in rows] == [10, 11]
            names = conn.execute(sqlalchemy.text(
                "SELECT name FROM sales.customers ORDER BY id")).scalars().all()
            assert names == ["Ada Shop", "Brill & Co", "Cobalt"]
    finally:
        engine.dispose()


# ---- psql, as a person types into it -----------------------------------------------------------

class _Terminal:
    """A program in a tmux session on a server of its own (its own socket),
    typed into with send-keys and read with capture-pane."""

    def __init__(self, command: str) -> None:
        self.tmux = ["tmux", "-L", f"pellquist-test-{os.getpid()}-{id(self)}"]
        run_foreign(self.tmux + ["new-session", "-d", "-s", "t", "-x", "160", "-y", "50",
                                    command], check=True, timeout=20)

    def screen(self) -> str:
        return run_foreign(self.tmux + ["capture-pane", "-p", "-t", "t", "-S", "-"],
                              capture_output=True, text=True, timeout=20).stdout

    def type(self, line: str) -> None:
        # -l: the text as it is; a trailing ';' would still end tmux's own
        # command unless escaped.
        if line.endswith(";"):
            line = line[:-1] + "\\;"
        run_foreign(self.tmux + ["send-keys", "-t", "t", "-l", line], check=True, timeout=20)
        run_foreign(self.tmux + ["send-keys", "-t", "t", "Enter"], check=True, timeout=20)

    def wait_for(self, pattern: str, count: int = 1, timeout: float = 20.0) -> str:
        end = time.monotonic() + timeout
        while True:
            text = self.screen()
            if len(re.findall(pattern, text)) >= count:
                return text
            if time.monotonic() > end:
                raise AssertionError(f"{pattern!r} not on the screen:\n{text}")
            time.sleep(0.1)

    def close(self) -> None:
        run_foreign(self.tmux + ["kill-server"], capture_output=True, timeout=20)


def test_psql_interactively_under_tmux(request, gateways, executor, tmp_path_factory):
    import shutil

    if shutil.which("tmux") is None:
        pytest.skip("tmux not found: apt-get install tmux")
    typed_gw = _gateway(request, "postgres", gateways, executor, tmp_path_factory)
    terminal = _Terminal(f"env PGPASSWORD=bob PGCONNECT_TIMEOUT=10 psql -X -P pager=off "
                         f"-h 127.0.0.1 -p {typed_gw.port} -U bob shop")
    try:
        # (capture-pane drops the blank after a prompt.)
        terminal.wait_for(r"shop=>")
        terminal.type(r"\dt")
        terminal.wait_for(r"\(3 rows\)")
        terminal.type(r"\d sales.orders")
        terminal.wait_for(r'Table "sales\.orders"')
        terminal.wait_for(r"shop=>", 3)
        terminal.type("SELECT id, name FROM sales.customers ORDER BY id;")
        screen = terminal.wait_for(r"\(2 rows\)")
        terminal.type(r"\q")
    finally:
        terminal.close()
    listing = screen.split(r"shop=> \dt", 1)[1].split("shop=>", 1)[0]
    assert [line.split("|")[1].strip() for line in listing.splitlines()
            if line.startswith(" sales ")] == ["customers", "orders", "products"]
    assert "(3 rows)" in listing
    described = screen.split(r"shop=> \d sales.orders", 1)[1].split("shop=>", 1)[0]
    assert [line.split("|")[0].strip() for line in described.splitlines()[3:] if "|" in line] == [
        "id", "customer_id", "amount", "ordered_on"]
    assert "integer" in described and "date" in described
    rows = screen.split("shop=> SELECT", 1)[1]
    assert "Zephyr Ltd" in rows and "Yew Works" in rows
    for mark in ("Ada Shop", "Brill", "Cobalt") + INTERNAL_NAMES:
        assert mark not in screen
    assert "ERROR" not in screen


# ---- the rewrite cache -------------------------------------------------------------------------

def test_rewrite_cache_answers_repeats_and_keeps_tenants_apart(executor, monkeypatch):
    import pellquist.api
    from pellquist.gateway.cache import RewriteCache, params_key

    calls: list[Any] = []
    real = pellquist.api.rewrite

    def counting(catalogue: Any, sql: str, params: Any, **kw: Any) -> str:
        calls.append(dict(params))
        return real(catalogue, sql, params, **kw)

    monkeypatch.setattr(pellquist.api, "rewrite", counting)
    catalogue, demo_users, backend = embedded(executor)
    settings = Settings(host="127.0.0.1", port=0, failure_delay=0.0, rewrite_cache_size=50)
    running = Running(Gateway(catalogue, demo_users, backend, settings))
    sql = "SELECT name FROM sales.customers ORDER BY id"
    try:
        with running.connect("alice", autocommit=True) as alice, \
                running.connect("bob", autocommit=True) as bob:
            for _ in range(3):
                assert [r[0] for r in alice.execute(sql)] == ["Ada Shop", "Brill & Co", "Cobalt"]
                # The same text from the other tenant: its own rewrite, never alice's.
                assert [r[0] for r in bob.execute(sql)] == ["Zephyr Ltd", "Yew Works"]
            # Prepared and parameterized: the extended protocol's entry, once per tenant.
            for _ in range(3):
                rows = alice.execute("SELECT name FROM sales.customers WHERE id = %s",
                                     (2,)).fetchall()
                assert rows == [("Brill & Co",)]
                assert bob.execute("SELECT name FROM sales.customers WHERE id = %s",
                                   (2,)).fetchall() == [("Yew Works",)]
        assert calls == [{"tenant": 1}, {"tenant": 2}] * 2
        assert running.gateway.cache.hits >= 8
    finally:
        running.stop()

    # Values that Python finds equal are different tenants.
    assert len({params_key({"tenant": v}) for v in (1, True, 1.0, SqlString("1"))}) == 4
    cache = RewriteCache(2)
    for n in range(3):
        cache.put(n, Plan("empty"), "")
    assert cache.get(0) is None and cache.get(1) is not None and len(cache) == 2
    cache.put(3, Plan("empty"), "x" * (64 * 1024 + 1))
    assert cache.get(3) is None


# ---- scale-out: worker processes on one port ---------------------------------------------------

def test_workers_share_the_port_and_pass_cancels_to_the_owner(tmp_path):
    from pellquist.gateway.session import WORKER_SHIFT

    log = tmp_path / "workers.log"
    with open(log, "w") as errors:
        server = subprocess.Popen([sys.executable, "-m", "pellquist", "serve", "--workers", "2",
                                   "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                                  stderr=errors, text=True)
    conns: list[Any] = []
    try:
        assert server.stdout is not None
        port = None
        for line in server.stdout:
            if line.startswith("listening on"):
                port = int(line.split()[2].rsplit(":", 1)[1].rstrip(";"))
                break
        assert port, log.read_text()
        dsn = f"host=127.0.0.1 port={port} user=alice password=alice connect_timeout=10"
        # The kernel spreads connections over the workers; each process id
        # names the worker that holds the session.
        while len({c.info.backend_pid >> WORKER_SHIFT for c in conns}) < 2:
            assert len(conns) < 40, "every connection went to one worker"
            conns.append(psycopg.connect(dsn, autocommit=True))
        assert {c.info.backend_pid >> WORKER_SHIFT for c in conns} == {0, 1}
        # A cancel request is a connection of its own, which either worker
        # may accept: it reaches the query wherever it lands.  Until one has
        # landed on the other worker (each does with even odds) and been
        # passed on.
        for attempt in range(14):
            cancel_a_slow_query(conns[attempt % len(conns)], 0.2, 10)
            if "passed on" in log.read_text():
                break
        assert "cancel request for a session of worker" in log.read_text()
        assert [r[0] for r in conns[0].execute("SELECT name FROM sales.customers WHERE id = 1")
                ] == ["Ada Shop"]
    finally:
        for conn in conns:
            conn.close()
        server.terminate()
        assert server.wait(30) == 0
    assert "Traceback" not in log.read_text()


# ---- what PostgreSQL itself was sent -------------------------------------------------------------

_LOGGED = re.compile(r"LOG:  (?:statement|execute [^:]*): (.*)")
_OWN = re.compile(r"(BEGIN READ ONLY|COMMIT|ROLLBACK|SET statement_timeout = \d+|"
                  r"SET default_transaction_read_only = on|"
                  r"FETCH FORWARD \d+ FROM pellquist_c\d+|CLOSE pellquist_c\d+)\Z")
_DECLARE = re.compile(r"DECLARE pellquist_c\d+ NO SCROLL CURSOR FOR (.*)\Z", re.S)


def _logged_statements(log: Path, start: int) -> list[str]:
    """The statements the server logged after byte ``start`` of its log
    (a statement's further lines start with a tab)."""
    out: list[str] = []
    with open(log, "rb") as f:
        f.seek(start)
        lines = f.read().decode("utf-8", "replace").splitlines()
    current: list[str] | None = None
    for line in lines:
        if current is not None and line.startswith("\t"):
            current.append(line[1:])
            continue
        if current is not None:
            out.append("\n".join(current))
            current = None
        m = _LOGGED.search(line)
        if m:
            current = [m.group(1)]
    if current is not None:
        out.append("\n".join(current))
    return out


# A cancel request is answered with nothing: a client whose cancel got a
# reply reports it from its cancelling thread.
@pytest.mark.filterwarnings("error::pytest.PytestUnhandledThreadExceptionWarning")
def test_postgres_receives_only_rewrites_and_the_gateways_own_statements(
        request, executor, monkeypatch):
    """With log_statement = all on the data database, every statement the
    server logs is a rewrite the wall wrote, inside the gateway's own
    transaction and cursor statements: never a client's text."""
    from pellquist.gateway import statements as gw_statements

    dsn = request.getfixturevalue("postgres_dsn")
    log = Path(dsn["host"]).parent / "log"
    backend = _postgres_backend(dsn, executor, "gateway_logged", "log_statement = 'all'")
    rewrites: set[str] = set()
    real_wall = gw_statements.Analyzer._wall

    def recording(self: Any, sql: str, spans: Any) -> Any:
        plan = real_wall(self, sql, spans)
        rewrites.add(plan.sql)
        return plan

    monkeypatch.setattr(gw_statements.Analyzer, "_wall", recording)
    settings = Settings(host="127.0.0.1", port=0, failure_delay=0.0)
    start = log.stat().st_size
    running = Running(Gateway(_typed("postgres", PG_TYPES), users(**TEST_USERS), backend,
                              settings))
    marker = "client text 7f3a"
    try:
        with running.connect(autocommit=True) as conn:
            conn.prepare_threshold = None
            # The simple protocol, several statements in one message.
            conn.cursor().execute("SELECT name FROM sales.customers ORDER BY id; "
                                  f"SELECT id FROM sales.customers WHERE name <> '{marker}'")
            # The extended protocol, and a statement prepared on the server.
            for prepare in (False, True, True):
                conn.execute("SELECT name FROM sales.customers WHERE id = %s", (2,),
                             prepare=prepare).fetchall()
            # The catalogue, housekeeping and refusals reach no database.
            conn.execute("SELECT table_name FROM information_schema.tables").fetchall()
            conn.execute("SELECT relname FROM pg_catalog.pg_class").fetchall()
            conn.execute("SHOW DateStyle").fetchall()
            conn.execute("SET application_name = 'x'")
            for refused in ("SELECT * FROM app_customer", "DELETE FROM sales.orders"):
                with pytest.raises(psycopg.Error):
                    conn.execute(refused)
            # A cancelled query.
            timer = threading.Timer(0.3, conn.cancel_safe)
            timer.start()
            with pytest.raises(psycopg.errors.QueryCanceled):
                conn.execute(SLOW).fetchall()
            timer.join()
        with running.connect() as conn:
            # SQL-level cursors in a transaction block, and a failed statement in it.
            with conn.cursor(name="walk") as cur:
                cur.itersize = 1
                cur.execute("SELECT id FROM sales.orders ORDER BY id")
                assert len(list(cur)) == 4
            conn.execute("DECLARE c CURSOR FOR SELECT name FROM sales.products")
            conn.execute("FETCH 2 FROM c").fetchall()
            conn.execute("CLOSE c")
            conn.commit()

        async def portal() -> None:
            c = await asyncpg.connect(host="127.0.0.1", port=running.port, user="bob",
                                      password="bob")
            try:
                async with c.transaction():
                    async for _ in c.cursor("SELECT id FROM sales.orders", prefetch=1):
                        pass
                await c.fetch("SELECT count(*) FROM sales.customers WHERE id > $1", 0)
            finally:
                await c.close()

        asyncio.run(portal())
    finally:
        running.stop()
    logged = _logged_statements(log, start)
    assert len(logged) > 20, logged
    declared = streamed = 0
    for statement in logged:
        m = _DECLARE.match(statement)
        if m:
            declared += 1
            assert m.group(1) in rewrites, statement
        elif statement in rewrites:
            streamed += 1  # outside a transaction block, the rewrite as it is
        else:
            assert _OWN.match(statement), statement
        assert "pg_catalog" not in statement and "information_schema" not in statement
        assert "sales." not in statement  # a client's names, never the rewrite's
    assert declared >= 3 and streamed >= 5, (declared, streamed)
    assert any(marker in r for r in rewrites)
