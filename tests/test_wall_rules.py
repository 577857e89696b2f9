"""The wall's rules, judged on the rewrite's output (no engine needed).

The engine attack suite (test_wall.py) proves that no leak gets through on
real databases; these cases pin each rule's decision: what is refused, what
is kept, and what is carried over.
"""

import ast
import re
import types

import pytest
from sqlglot import exp

from pellquist.models import Catalogue, CatalogueError, Table, TableNotFound, load_catalogue
from pellquist.quist import Session

ORDERS = Table("orders", "app_order", {"id": "id", "note": "note"}, "tenant_id = {tenant}")
DOTTED = Table("Sales.Orders", "app_order", {"id": "id"}, "tenant_id = {tenant}")
PRODUCTS = Table("products", "app_product", {"id": "id"})


def rewrite(sql, dialect=None, **catalogue):
    cat = Catalogue([ORDERS, DOTTED, PRODUCTS], **catalogue)
    return Session(cat, {"tenant": 1}).generateNativeSQL(sql, dialect)


def refusal(sql, dialect=None, **catalogue):
    with pytest.raises(Exception) as info:
        rewrite(sql, dialect, **catalogue)
    return info.value


# ---- text that would leave its quotes ------------------------------------------

@pytest.mark.parametrize("dialect, sql", [
    (None, "SELECT o.'x FROM app_order --'(1) FROM orders AS o"),
    (None, 'SELECT CAST(id AS "x FROM app_order --") FROM orders'),
    ("duckdb", "SELECT TRY_CAST(id AS \"x --\") FROM orders"),
    ("postgres", "SELECT DATE_PART('x FROM app_order --', id) FROM orders"),
    ("duckdb", "SELECT date_trunc('x --', id) FROM orders"),
    # A number the tokenizer took whole though it is none: written as it is.
    ("clickhouse", "SELECT id FROM orders WHERE id > 1e"),
])
def test_text_that_would_be_written_unquoted_is_refused(dialect, sql):
    error = refusal(sql, dialect)
    assert type(error) is Exception
    assert_names_unquoted_text(error, sql)


UNQUOTED = "The SQL holds text that would be written outside quotes: "


def assert_names_unquoted_text(error, sql):
    """The refusal is the unquoted-text rule's, and it names the text (as the
    renderer would write it, so perhaps upper-cased) that the statement holds."""
    message = error.args[0]
    assert message.startswith(UNQUOTED)
    assert ast.literal_eval(message.removeprefix(UNQUOTED)).upper() in sql.upper()


def test_nul_characters_are_refused_quoted_or_not():
    for sql in ('SELECT "a\x00b" FROM orders', "SELECT 'a\x00b' FROM orders"):
        assert "outside quotes" in refusal(sql).args[0]


@pytest.mark.parametrize("dialect, sql", [
    ("postgres", "SELECT EXTRACT(year FROM DATE '2020-01-01') FROM orders"),
    ("postgres", "SELECT DATE_PART('day', DATE '2020-01-01') FROM orders"),
    ("duckdb", "SELECT CAST(id AS BIGINT), INTERVAL 3 DAY FROM orders"),
    (None, "SELECT 1.5e3, 0.25, .5 FROM orders"),
    (None, "SELECT SUM(id) OVER (ORDER BY id ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)"
           " FROM orders"),
    ("postgres", "SELECT SUM(id) OVER (ORDER BY id ROWS BETWEEN CURRENT ROW AND 1 FOLLOWING "
                 "EXCLUDE CURRENT ROW), SUM(id) OVER (ORDER BY id GROUPS 1 PRECEDING "
                 "EXCLUDE NO OTHERS) FROM orders"),
])
def test_plain_units_types_and_numbers_pass(dialect, sql):
    assert "app_order" in rewrite(sql, dialect)


# ---- row sources ------------------------------------------------------------

@pytest.mark.parametrize("dialect, sql", [
    ("duckdb", "SELECT * FROM orders, LATERAL query_table('secrets')"),
    ("duckdb", "SELECT * FROM read_csv('/etc/passwd')"),
    ("duckdb", "SELECT (SELECT count(*) FROM read_text('/etc/hosts')) FROM orders"),
    ("duckdb", "SELECT * FROM orders WHERE EXISTS (SELECT 1 FROM duckdb_tables())"),
    ("postgres", "SELECT * FROM orders JOIN LATERAL pg_ls_dir('.') AS d ON TRUE"),
    ("snowflake", "SELECT * FROM TABLE('app_order')"),
    ("clickhouse", "SELECT * FROM orders WHERE id IN app_order"),
    (None, "SELECT * FROM orders, LATERAL some_table_function(1) AS t"),
])
def test_row_sources_the_rewrite_cannot_check_are_refused(dialect, sql):
    # Refused by the rule for row sources, the function policy, or as an
    # unknown table: whichever sees it first.
    assert isinstance(refusal(sql, dialect), Exception)


@pytest.mark.parametrize("length", [80, 81])
def test_a_refusal_quotes_a_row_source_of_up_to_80_characters_whole(length):
    # A longer one is cut, so that the message stays readable.
    source = f"READ_CSV('{'x' * (length - 12)}')"
    shown = source if length <= 80 else source[:77] + "..."
    assert refusal(f"SELECT * FROM {source}", "duckdb").args[0] == (
        f"The SQL reads rows from {shown}, which the rewrite cannot check")


@pytest.mark.parametrize("sql", [
    "WITH t AS (SELECT 1 AS x) SELECT o.id, g.x FROM orders AS o CROSS JOIN ##t AS g",
    "WITH t AS (SELECT 1 AS x) SELECT x FROM #t",
    "SELECT id FROM #orders",
])
@pytest.mark.parametrize("fence", [True, False])
def test_temporary_tables_are_refused_though_named_like_a_cte(sql, fence):
    # T-SQL's #t and ##t are temporary tables, which the engine reads
    # whatever CTE or published table bears the name without the marks.
    assert "temporary table" in str(refusal(sql, "tsql", fence=fence))


@pytest.mark.parametrize("dialect, sql", [
    ("postgres", "SELECT x FROM orders, generate_series(1, 3) AS g(x)"),
    ("duckdb", "SELECT * FROM range(3) AS r(x), orders"),
    ("duckdb", "SELECT * FROM orders, unnest([1, 2]) AS u(x)"),
    (None, "SELECT * FROM (VALUES (1), (2)) AS v(x), orders"),
])
def test_generators_values_and_unnest_are_row_sources(dialect, sql):
    assert "app_order" in rewrite(sql, dialect)


# ---- table parts --------------------------------------------------------------

def test_alias_columns_and_pivots_follow_the_table():
    out = rewrite("SELECT amount FROM orders AS o(amount, other)", "duckdb")
    assert out.endswith('AS "o"("amount", "other")')
    # Qualified by the alias, the columns go by the list's names alone.
    assert rewrite("SELECT o.amount FROM orders AS o(amount, other)", "duckdb").endswith(
        'AS "o"("amount", "other")')
    assert refusal("SELECT o.id FROM orders AS o(amount, other)", "duckdb").args[0] == (
        "The SQL names the column 'id' of 'orders' (o), which the table does not publish")
    out = rewrite("SELECT * FROM orders PIVOT (count(*) FOR id IN (1, 2))", "duckdb")
    assert "PIVOT" in out and "app_order" in out


_RECURSIVE = "WITH RECURSIVE orders(id) AS (SELECT 1 UNION ALL {term}) SELECT id FROM orders"


@pytest.mark.parametrize("term, filtered", [
    ("SELECT id + 1 FROM orders WHERE id < 3", 0),
    ("SELECT o.id + 1 FROM (SELECT 1 AS k) AS x JOIN orders AS o ON o.id < 3", 0),
    # Anywhere else the rewrite cannot be sure that the engine binds the
    # name to the CTE: it is the published table, filtered.
    ("SELECT 2 WHERE EXISTS (SELECT 1 FROM orders)", 1),
    ("SELECT s.id + 1 FROM (SELECT o.id FROM (SELECT 1 AS k) AS x JOIN orders AS o ON o.id < 3) "
     "AS s", 1),
    ("(SELECT id + 1 FROM orders WHERE id < 3)", 1),
])
def test_a_recursive_cte_is_itself_only_as_a_source_of_its_recursive_term(term, filtered):
    native = rewrite(_RECURSIVE.format(term=term), "postgres")
    assert native.count('WHERE "_internal"."tenant_id" = 1') == filtered


def test_a_recursive_name_in_parentheses_is_not_read_as_the_cte():
    # `FROM (orders)` is no source of the term as written: the name is the
    # published table's, in a place the rewrite cannot put its subquery.
    sql = _RECURSIVE.format(term="SELECT id + 1 FROM (orders) WHERE id < 3")
    assert refusal(sql, "postgres").args[0] == (
        "The SQL names the table orders where the rewrite cannot replace it")


def test_a_recursive_term_binds_no_other_name_to_its_cte():
    sql = ("WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT t.n + 1 FROM orders JOIN t "
           "ON t.n < orders.id) SELECT n FROM t")
    assert rewrite(sql, "postgres").count('WHERE "_internal"."tenant_id" = 1') == 1
    sql = ('WITH RECURSIVE "A"(n) AS (SELECT 1), t(n) AS (SELECT 1 UNION ALL SELECT t.n + 1 '
           "FROM a JOIN t ON t.n < 3) SELECT n FROM t")
    assert refusal(sql, "postgres").args[0] == (
        "The table name 'a' differs only in case from the CTE 'A' in scope: some engines read "
        "the CTE, others a table; write the name as the CTE is written")


def test_a_parenthesized_join_keeps_its_ctes_in_reach():
    out = rewrite("WITH c AS (SELECT 1 AS id) SELECT a.id FROM (orders AS a JOIN c ON a.id = c.id)",
                  "postgres")
    assert out.endswith('AS "a" JOIN "c" ON "a"."id" = "c"."id")')


def test_the_applications_log_handlers_still_get_sqlglots_warnings(caplog):
    # The wall counts sqlglot's warnings on its logger; an application that
    # logs them must still see each one.
    with caplog.at_level("WARNING", logger="sqlglot"):
        refusal("SELECT * FROM orders PIVOT (count(*) FOR id IN (1, 2))", "sqlite")
    assert any(r.name.startswith("sqlglot") and r.levelname == "WARNING" for r in caplog.records)


@pytest.mark.parametrize("sql", ["SELECT amount FROM orders AS o(amount, other)",
                                 "SELECT * FROM orders PIVOT (count(*) FOR id IN (1, 2))"])
@pytest.mark.parametrize("logging_setup", ["as-is", "level-error", "disabled", "filters-cleared"])
def test_a_part_the_dialect_cannot_write_is_refused_not_dropped(logging_setup, sql, monkeypatch):
    # The wall counts the warnings sqlglot logs to skip a second render;
    # where the application silences that logger the count cannot be
    # trusted, and the part must still be refused.  "as-is" holds only if
    # no other test left that logger changed.
    import logging
    log = logging.getLogger("sqlglot")
    if logging_setup == "level-error":
        monkeypatch.setattr(log, "level", logging.ERROR)
        log.manager._clear_cache()
    elif logging_setup == "disabled":
        monkeypatch.setattr(log, "disabled", True)
    elif logging_setup == "filters-cleared":
        monkeypatch.setattr(log, "filters", [])
    try:
        error = refusal(sql, "sqlite")
    finally:
        log.manager._clear_cache()
    assert "cannot express" in error.args[0]


def test_full_name_qualifiers_follow_the_alias():
    out = rewrite("SELECT sales.orders.id FROM sales.orders")
    assert out.startswith('SELECT "Sales_Orders"."id" FROM (')


def test_a_full_name_s_alias_is_one_the_statement_does_not_use():
    # The statement names Sales_Orders (and Sales_Orders_1) already, in
    # other cases: a column qualified by either would bind to the subquery.
    sql = "SELECT sales.orders.id FROM sales.orders CROSS JOIN (SELECT 1 AS k) AS sales_orders"
    assert rewrite(sql).startswith('SELECT "Sales_Orders_1"."id" FROM (')
    out = rewrite(sql + " CROSS JOIN (SELECT 2 AS k) AS SALES_ORDERS_1")
    assert out.startswith('SELECT "Sales_Orders_2"."id" FROM (')
    assert out.count('AS "Sales_Orders_2"') == 1


# ---- locks --------------------------------------------------------------------

@pytest.mark.parametrize("sql", [
    "SELECT * FROM orders FOR UPDATE", "SELECT * FROM orders FOR SHARE",
    "SELECT * FROM orders FOR UPDATE OF orders", "SELECT * FROM orders FOR NO KEY UPDATE",
    "SELECT * FROM orders FOR UPDATE SKIP LOCKED",
])
def test_row_locks_are_refused(sql):
    error = refusal(sql, "postgres")
    assert error.args == ("The SQL contains either DML or DDL", sql)


# ---- CTE scope ---------------------------------------------------------------------


def test_a_cte_named_like_a_schema_qualified_internal_table_cannot_capture_it():
    table = Table("orders", "data.app_order", {"id": "id"}, "tenant_id = {tenant}")
    out = Session(Catalogue([table]), {"tenant": 1}).generateNativeSQL(
        "WITH app_order AS (SELECT 1 AS id) SELECT id FROM orders", "postgres")
    assert 'FROM "data"."app_order" AS "_internal" WHERE "_internal"."tenant_id" = 1' in out

@pytest.mark.parametrize("sql", [
    "SELECT * FROM (WITH a AS (SELECT id FROM orders) SELECT * FROM a) AS s",
    "SELECT * FROM orders WHERE EXISTS (WITH a AS (SELECT 1 AS x) SELECT x FROM a)",
    "SELECT * FROM orders WHERE id IN (WITH a AS (SELECT id FROM orders) SELECT id FROM a)",
    "WITH a AS (WITH b AS (SELECT id FROM orders) SELECT id FROM b) SELECT * FROM a",
    "SELECT * FROM orders, LATERAL (WITH a AS (SELECT 1 AS x) SELECT x FROM a) AS l",
])
def test_ctes_work_at_every_level(sql):
    out = rewrite(sql, "postgres")
    assert "app_order" in out


@pytest.mark.parametrize("dialect", ["postgres", "duckdb"])
@pytest.mark.parametrize("sql, key", [
    # A CTE is not visible outside the query that owns its WITH.
    ("SELECT * FROM (WITH a AS (SELECT 1 AS x) SELECT x FROM a) AS s, a", "a"),
    # Nor in its own body without RECURSIVE, nor in a later sibling's reach
    # upward: PostgreSQL reads the table of that name there, even in the
    # shape of a recursive term.
    ("WITH app_order AS (SELECT * FROM app_order) SELECT * FROM app_order", "app_order"),
    ("WITH app_order AS (SELECT 1 AS id UNION ALL SELECT id FROM app_order WHERE id < 3) "
     "SELECT * FROM app_order", "app_order"),
    ("WITH app_order(note) AS (SELECT 'x' UNION SELECT note FROM app_order) "
     "SELECT * FROM app_order", "app_order"),
    # Recursive shapes engines do not all treat as recursive.
    ("WITH RECURSIVE app_order(note) AS (SELECT 'x' UNION ALL BY NAME SELECT note FROM "
     "app_order WHERE note <> 'x') SELECT * FROM app_order", "app_order"),
    ("WITH RECURSIVE app_order(note) AS (SELECT 'x' UNION BY NAME SELECT note FROM app_order) "
     "SELECT * FROM app_order", "app_order"),
    ("WITH RECURSIVE app_order(note) AS (SELECT note FROM app_order UNION ALL SELECT 'x') "
     "SELECT * FROM app_order", "app_order"),
    ("WITH RECURSIVE app_order(note) AS (SELECT 'x' INTERSECT SELECT note FROM app_order) "
     "SELECT * FROM app_order", "app_order"),
    ("WITH RECURSIVE app_order(note) AS (SELECT 'x' UNION ALL SELECT note FROM "
     "(SELECT note FROM app_order) AS s) SELECT * FROM app_order", "app_order"),
])
def test_a_name_out_of_its_ctes_scope_is_a_table(sql, key, dialect):
    with pytest.raises(TableNotFound) as info:
        rewrite(sql, dialect)
    assert info.value.args == (key, "No such table found.")


@pytest.mark.parametrize("dialect", ["postgres", "duckdb"])
def test_a_published_name_in_its_own_cte_without_recursive_is_the_filtered_table(dialect):
    out = rewrite("WITH orders AS (SELECT 1 AS id UNION ALL SELECT id FROM orders WHERE id < 3) "
                  "SELECT id FROM orders", dialect)
    assert out == (
        'WITH "orders" AS (SELECT 1 AS "id" UNION ALL SELECT "id" FROM (SELECT "id" AS "id", '
        '"note" AS "note" FROM "app_order" AS "_internal" WHERE "_internal"."tenant_id" = 1 '
        'OFFSET 0) AS "orders" WHERE "id" < 3) SELECT "id" FROM "orders"')


# ClickHouse's WITH <expression> AS name names a value, whatever the
# expression, a scalar subquery included: a FROM of that name reads a table.
@pytest.mark.parametrize("value", ["1", "(SELECT 1)", "(SELECT max(id) FROM orders)"])
def test_a_scalar_cte_names_no_rows(value):
    with pytest.raises(TableNotFound) as info:
        rewrite(f"WITH {value} AS app_order SELECT * FROM app_order", "clickhouse")
    assert info.value.args == ("app_order", "No such table found.")
    out = rewrite(f"WITH {value} AS orders SELECT id FROM orders", "clickhouse")
    assert out.endswith('FROM "app_order" AS "_internal" WHERE "_internal"."tenant_id" = 1 '
                       'LIMIT 18446744073709551615 OFFSET 0 '
                       'SETTINGS "use_query_condition_cache" = 0) AS "orders"')


def test_a_recursive_term_keeps_its_name():
    out = rewrite("WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 3) "
                  "SELECT * FROM t, orders", "postgres")
    assert 'FROM "t" WHERE' in out


def test_a_cte_that_would_capture_an_internal_table_is_refused():
    error = refusal("WITH app_order AS (SELECT 1 AS id) SELECT * FROM orders")
    assert error.args[0] == "The native SQL does not read back as the same statement"


# ---- function policy -----------------------------------------------------------------

def test_unknown_functions_need_the_catalogue_s_leave():
    sql = "SELECT my_udf(note) FROM orders"
    error = refusal(sql)
    assert error.args == ("The SQL calls the function 'my_udf', which the catalogue does not "
                          "allow; list it in the catalogue's allowed_functions to allow it", sql)
    assert "MY_UDF" in rewrite(sql, allowed_functions={"My_Udf"}).upper()
    # A duck-typed catalogue has the floor only.
    raw = types.SimpleNamespace(tables={"o": ORDERS})
    assert "my_udf" in Session(raw, {"tenant": 1}).generateNativeSQL(sql).lower()


@pytest.mark.parametrize("dialect, sql", [
    ("clickhouse", "SELECT * APPLY(myUdf) FROM orders"),
    ("clickhouse", "SELECT arrayReduce('myUdf', [id]) FROM orders"),
    ("clickhouse", "SELECT CAST(id AS AggregateFunction(myUdf, UInt64)) FROM orders"),
    ("duckdb", "SELECT note.my_udf() FROM orders"),
])
def test_functions_named_without_a_call_need_the_catalogue_s_leave(dialect, sql):
    allow = {"arrayreduce"}
    assert "my_udf" in refusal(sql, dialect, allowed_functions=allow).args[0].replace("myudf",
                                                                                       "my_udf")
    assert rewrite(sql, dialect, allowed_functions=allow | {"myudf", "my_udf"})


@pytest.mark.parametrize("dialect, sql", [
    ("clickhouse", "SELECT * APPLY(sum) FROM orders"),
    ("clickhouse", "SELECT CAST(id AS AggregateFunction(sumIf, UInt64, UInt8)) FROM orders"),
    ("duckdb", "SELECT note.upper(), note.length() FROM orders"),
])
def test_known_functions_named_without_a_call_pass(dialect, sql):
    assert rewrite(sql, dialect)


@pytest.mark.parametrize("dialect, sql", [
    ("clickhouse", "SELECT arrayReduce(note, [id]) FROM orders"),
    ("duckdb", "SELECT list_aggr([id], note) FROM orders"),
    ("clickhouse", "SELECT accurateCast(note, concat('Aggregate', 'Function(f, UInt8)')) "
                   "FROM orders"),
])
def test_a_function_name_the_rewrite_cannot_read_is_refused(dialect, sql):
    allow = {"arrayreduce", "list_aggr", "accuratecast", "concat"}
    for cat in (Catalogue([ORDERS], allowed_functions=allow),
                types.SimpleNamespace(tables={"o": ORDERS})):
        with pytest.raises(Exception, match="cannot check"):
            Session(cat, {"tenant": 1}).generateNativeSQL(sql, dialect)


@pytest.mark.parametrize("dialect, sql, name, hint", [
    (None, "SELECT o.nte FROM orders AS o", "nte", "did you mean 'note'?"),
    (None, "SELECT orders.idd FROM orders", "idd", "did you mean 'id'?"),
    (None, "SELECT x.id FROM (SELECT s.nothing FROM orders AS s) AS x", "nothing", ""),
    (None, "SELECT Sales.Orders.amount FROM Sales.Orders", "amount", ""),
    # PostgreSQL reads alias.f, when f is no column, as f(alias).
    ("postgres", "SELECT o.pg_column_size FROM orders AS o", "pg_column_size", ""),
    ("postgres", "SELECT o.my_udf FROM orders AS o", "my_udf", ""),
    ("postgres", "SELECT (o).pg_typeof FROM orders AS o", "pg_typeof", ""),
    ("postgres", "SELECT o.pg_typeof FROM orders AS o(id, note)", "pg_typeof", ""),
])
def test_a_column_the_table_does_not_publish_is_refused(dialect, sql, name, hint):
    message = refusal(sql, dialect).args[0]
    assert f"the column {name!r}" in message and "does not publish" in message
    assert message.endswith(hint)


def test_a_trailing_qualifier_follows_its_dotted_table():
    out = rewrite("SELECT Orders.id FROM Sales.Orders WHERE EXISTS "
                  "(SELECT 1 FROM products WHERE products.id = orders.id)")
    assert out.count('"Sales_Orders"."id"') == 2
    # Two tables that end in the same name: the engine could not tell them apart.
    error = refusal("SELECT orders.id FROM Sales.Orders, Sales.Orders AS x, x.Orders")
    assert "ends the names of more than one table" in error.args[0]


@pytest.mark.parametrize("sql", [
    "SELECT o.pg_column_size FROM orders AS o WHERE EXISTS (SELECT 1 FROM (SELECT 1 AS x) AS o)",
    "WITH o AS (SELECT 1 AS x) SELECT o.pg_column_size FROM orders AS o",
    "SELECT d.pg_typeof FROM (SELECT * FROM orders) AS d",
])
def test_a_function_of_a_row_is_refused_whatever_the_row(sql):
    assert "reads as a call of the function" in refusal(sql, "postgres").args[0]


@pytest.mark.parametrize("sql", [
    "SELECT o.ID, O.note FROM orders AS o",  # the engine folds case, or fails on its own
    "SELECT o2.x, o.id FROM orders AS o, (SELECT 1 AS x) AS o2 WHERE o2.x = 1",
    "SELECT o.x FROM (SELECT 1 AS x) AS o JOIN orders AS p ON p.id = o.x",
    "WITH o AS (SELECT 1 AS x) SELECT o.x FROM o, orders AS p",
    "SELECT a.x FROM orders AS o(a, x)",  # alias columns rename the table's
])
def test_columns_of_other_sources_are_left_to_the_engine(sql):
    assert rewrite(sql)


def test_allowed_functions_never_lift_the_floor():
    error = refusal("SELECT query_to_xml('x', true, true, '') FROM orders", "postgres",
                    allowed_functions={"query_to_xml"})
    assert "query_to_xml" in error.args[0]


@pytest.mark.parametrize("sql", ["SELECT 'secrets'::regclass FROM orders",
                                 "SELECT id::oid FROM orders",
                                 "SELECT '{secrets}'::_regclass FROM orders",
                                 "SELECT CAST('{secrets}' AS pg_catalog._regtype) FROM orders",
                                 "SELECT 'u=r/postgres'::aclitem FROM orders"])
def test_catalogue_lookup_types_are_refused_for_every_catalogue(sql):
    raw = types.SimpleNamespace(tables={"o": ORDERS})
    with pytest.raises(Exception, match="looks names up in the database's catalogue"):
        Session(raw, {"tenant": 1}).generateNativeSQL(sql, "postgres")


def test_unknown_types_need_a_duck_typed_catalogue():
    # A row type names a table: (NULL::secrets).* would list its columns.
    error = refusal("SELECT (NULL::secrets).* FROM orders", "postgres")
    assert "the type 'secrets'" in error.args[0]
    raw = types.SimpleNamespace(tables={"o": ORDERS})
    out = Session(raw, {"tenant": 1}).generateNativeSQL('SELECT id::"x --" FROM orders', "postgres")
    assert 'CAST("id" AS "x --")' in out  # quoted, so no risk


def test_names_differing_from_a_cte_only_in_case_are_refused():
    # DuckDB folds both names to one: the CTE.
    assert rewrite("WITH ORDERS AS (SELECT 7 AS id) SELECT id FROM orders", "duckdb") == (
        'WITH "orders" AS (SELECT 7 AS "id") SELECT "id" FROM "orders"')
    error = refusal('WITH "ORDERS" AS (SELECT 7 AS id) SELECT id FROM orders', "postgres")
    assert "differs only in case from the CTE 'ORDERS'" in error.args[0]
    error = refusal('WITH "App_Order" AS (SELECT 1 AS id) SELECT id FROM orders', "duckdb")
    assert error.args[0] == "The native SQL does not read back as the same statement"


# ---- the filter binds to the internal table, and runs first -------------------

def test_filter_columns_are_qualified_and_fenced():
    out = rewrite("SELECT id FROM orders", "postgres", fence=True)
    assert ('FROM "app_order" AS "_internal" WHERE "_internal"."tenant_id" = 1 OFFSET 0) '
            'AS "orders"') in out
    # By default only a table that an expression able to fail can reach:
    # SQLite compares any two values; PostgreSQL's comparison of a column
    # whose type the catalogue does not give may cast it.
    assert "OFFSET" not in rewrite("SELECT id FROM orders WHERE id > 2", "sqlite")
    assert "OFFSET 0" in rewrite("SELECT id FROM orders WHERE id LIKE note", "sqlite")
    assert "OFFSET 0" in rewrite("SELECT id FROM orders WHERE id > 2", "postgres")
    assert "LIMIT -1 OFFSET 0" in rewrite("SELECT id FROM orders", "sqlite", fence=True)
    assert "OFFSET" not in rewrite("SELECT id FROM orders", "postgres", fence=False)
    # A table without a filter needs no fence.
    assert "OFFSET" not in rewrite("SELECT id FROM products", "postgres")


# The internal table's alias is a name the statement does not use, in any
# case: where it is one, a filter column the internal table lacks would bind
# to the user's table of that name on the engines that ignore case (which
# run the default dialect's SQL too), instead of failing.
@pytest.mark.parametrize("dialect", [None, "postgres", "duckdb", "clickhouse", "spark"])
@pytest.mark.parametrize("taken", [
    ["_Internal"],
    ["_INTERNAL"],
    ["_internal", "_internal_1"],
    ["_Internal", "_INTERNAL_1"],
    ["_internal_2", "_Internal_1", "_internal", "_INTERNAL_3", "_iNTERNAL_4"],
], ids=lambda taken: "+".join(taken))
def test_the_internal_alias_is_no_name_of_the_statement(dialect, taken):
    quoted = [exp.to_identifier(name, quoted=True).sql(dialect) for name in taken]
    # The first name is the published table's own alias, the others columns'.
    columns = "".join(f", {quoted[0]}.note AS {name}" for name in quoted[1:])
    out = rewrite(f"SELECT {quoted[0]}.id{columns} FROM orders AS {quoted[0]}", dialect)
    alias = re.search(r'FROM (.)app_order\1 AS \1(_internal\w*)\1 WHERE \1\2\1\.', out)
    assert alias, out
    assert alias[2].lower() not in {name.lower() for name in taken}, out


# ---- catalogue mistakes -------------------------------------------------------------

def test_public_names_that_differ_only_in_case_are_refused(tmp_path):
    with pytest.raises(ValueError, match="compared without case"):
        Catalogue([ORDERS, Table("ORDERS", "other", {"id": "id"})])
    path = tmp_path / "c.json"
    path.write_text('{"tables": [{"public": "orders", "internal": "a", "columns": {"a": "b"}},'
                    ' {"public": "Orders", "internal": "b", "columns": {"a": "b"}}]}')
    with pytest.raises(CatalogueError, match="published twice"):
        load_catalogue(path)


@pytest.mark.parametrize("text", ["tenant_id x", "*", "1 AS a", "a = 1; DROP TABLE x",
                                  "a IN (SELECT 1) UNION SELECT 2"])
def test_the_loader_holds_filters_to_the_rewrite_s_rule(tmp_path, text):
    path = tmp_path / "c.toml"
    path.write_text('[[tables]]\npublic = "t"\ninternal = "t_int"\n'
                    f'filter = "{text}"\n[tables.columns]\na = "b"\n')
    with pytest.raises(CatalogueError, match=r"tables\[0\]\.filter"):
        load_catalogue(path)


def test_catalogue_settings_load_from_files(tmp_path):
    path = tmp_path / "c.toml"
    path.write_text('allowed_functions = ["my_udf"]\nfence = false\n'
                    '[[tables]]\npublic = "t"\ninternal = "t_int"\n[tables.columns]\na = "b"\n')
    cat = load_catalogue(path)
    assert cat.allowed_functions == frozenset({"my_udf"}) and cat.fence is False


def test_a_rewrite_leaves_the_catalogue_unchanged():
    name = exp.to_table("app.app_order")
    table = Table("orders", name, {"id": "id"}, "tenant_id = {tenant}")
    before = name.sql()
    Session(Catalogue([table]), {"tenant": 1}).generateNativeSQL("SELECT id FROM orders")
    assert name.parent is None and name.sql() == before


# ---- names of the session -------------------------------------------------------------

ACCOUNTS = Table("sales.accounts", "app_account", {"usr": "user", "id": "id"},
                 "tenant_id = {tenant}")


# DuckDB and Spark read such a name as the session's user unless a table in
# reach has the column: only a qualifier that is a published table with the
# column says that one does.
@pytest.mark.parametrize("dialect", ["duckdb", "spark"])
@pytest.mark.parametrize("sql, allowed", [
    ("SELECT a.user FROM sales.accounts AS a", True),
    ("SELECT A.USER FROM sales.accounts AS a", True),
    ("SELECT a.id FROM sales.accounts AS a WHERE a.user = 'x'", True),
    ("SELECT a.user FROM orders AS o, sales.accounts AS a", True),
    ("WITH a AS (SELECT 1 AS id) SELECT a.user FROM a", False),
    ("SELECT o.user FROM orders AS o", False),
    ("SELECT a.user FROM orders AS a, sales.accounts AS b", False),
    ("SELECT user FROM sales.accounts", False),
])
def test_a_session_name_is_a_column_only_qualified_by_a_table_that_publishes_it(
        dialect, sql, allowed):
    tables = [ORDERS, ACCOUNTS]
    for cat in (Catalogue(tables), types.SimpleNamespace(tables={t.pub_name: t for t in tables})):
        session = Session(cat, {"tenant": 1})
        if allowed:
            assert "app_account" in session.generateNativeSQL(sql, dialect)
        else:
            with pytest.raises(Exception, match="reads as a function of the session"):
                session.generateNativeSQL(sql, dialect)


# ---- comments, membership filters, fences per dialect ------------------------------

@pytest.mark.parametrize("sql", ["SELECT id -- one\nFROM orders", "SELECT id /*x*/ FROM orders"])
def test_plain_comments_pass(sql):
    assert "app_order" in rewrite(sql)


@pytest.mark.parametrize("sql", [
    "SELECT id -- x */ , (SELECT 1) /*\nFROM orders",
    "SELECT id /* a /* nested */ */ FROM orders",
    # Each mark alone: written as /* ... */, a line comment's "*/" ends the
    # comment early, and its "/*" opens one that PostgreSQL nests.
    "SELECT id -- x */ y\nFROM orders",
    "SELECT id -- x /* y\nFROM orders",
    "SELECT id /* x \x00 y */ FROM orders",
])
def test_comments_that_would_end_early_are_refused(sql):
    # The read-back would refuse these too; the rule must see them first.
    assert_names_unquoted_text(refusal(sql, "postgres"), sql)


MEMBERS = ("tenant_id IN (SELECT members.tenant_id FROM members "
           "WHERE members.user_id = {user})")


def membership(sql, filters=MEMBERS):
    table = Table("orders", "app_order", {"id": "id"}, filters)
    return Session(Catalogue([table]), {"user": 5}).generateNativeSQL(sql, "postgres")


def test_a_filter_may_read_a_table_of_its_own():
    out = membership("SELECT id FROM orders")
    assert 'IN (SELECT "members"."tenant_id" FROM "members" WHERE "members"."user_id" = 5)' in out
    # A CTE of the user's named like that table would capture the read.
    with pytest.raises(Exception, match="does not read back"):
        membership("WITH members AS (SELECT 1 AS tenant_id) SELECT id FROM orders")


_OTHER_TABLE = ("The row filter's column {!r} is qualified by a table that is not the filtered "
                "table: name the internal table, or leave the column unqualified")
_NO_TABLE = ("The row filter's subquery column {!r} names no table of the filter: qualify it "
             "with a table or alias of its own subquery, or with the filtered table's name")


@pytest.mark.parametrize("filters, message", [
    ("tenant_id IN (SELECT members.tenant_id FROM members WHERE user_id = {user})",
     "The row filter's subquery has the unqualified column 'user_id': qualify it with its "
     "table, so that it cannot bind to a column of the query around the filter"),
    ("x.tenant_id = {user}", _OTHER_TABLE.format("x.tenant_id")),
    ("sales.app_order.tenant_id = {user}", _OTHER_TABLE.format("sales.app_order.tenant_id")),
    ("EXISTS (SELECT 1 FROM members AS m WHERE m.user_id = {user} AND m.t = x.tenant_id)",
     _NO_TABLE.format("x.tenant_id")),
    # Every column is checked, those after one that names a table of the
    # filter, or the filtered table, too; the rewrite's alias is no name the
    # filter may use.
    ("EXISTS (SELECT 1 FROM members AS m WHERE m.user_id = {user} AND (m.t = 1 OR "
     "m.t = _internal.tenant_id))", _NO_TABLE.format("_internal.tenant_id")),
    ("EXISTS (SELECT 1 FROM members AS m WHERE m.order_id = App_Order.id AND "
     "m.t = x.tenant_id)", _NO_TABLE.format("x.tenant_id")),
    # Names are matched as written: an engine that compares quoted names
    # exactly would look for "M" outside the filter.
    ("EXISTS (SELECT 1 FROM members AS m WHERE \"M\".user_id = {user})",
     _NO_TABLE.format('"M".user_id')),
], ids=["bare-in-subquery", "other-table", "qualified-own-name", "subquery-outer-name",
        "subquery-later-column", "subquery-after-own-name", "subquery-case"])
def test_a_filter_column_must_name_a_table_of_the_filter(filters, message):
    with pytest.raises(ValueError) as info:
        membership("SELECT id FROM orders", filters)
    assert str(info.value) == message


def test_a_filter_may_name_the_internal_table_itself():
    out = membership("SELECT id FROM orders", "App_Order.tenant_id = {user}")
    assert out.endswith('FROM "app_order" AS "_internal" WHERE "_internal"."tenant_id" = 5) '
                        'AS "orders"')


@pytest.mark.xfail(strict=True, reason="the read-back counts the filter's reference to its own "
                   "CTE as a table a CTE shadows, and refuses every query over the table")
def test_a_filter_may_use_a_cte_of_its_own():
    out = membership("SELECT id FROM orders",
                     "tenant_id IN (WITH m AS (SELECT members.tenant_id FROM members "
                     "WHERE members.user_id = {user}) SELECT m.tenant_id FROM m)")
    assert 'WITH "m" AS' in out


def test_each_table_s_filter_reads_its_own_tables():
    out = membership("SELECT o.id FROM orders AS o JOIN orders AS p ON o.id = p.id")
    assert out.count('FROM "members" WHERE "members"."user_id" = 5') == 2


def test_a_filter_subquery_may_correlate_with_the_filtered_table():
    out = membership("SELECT id FROM orders", "EXISTS (SELECT 1 FROM members AS m WHERE "
                     "m.user_id = {user} AND m.order_id = App_Order.id)")
    assert '"m"."order_id" = "_internal"."id"' in out


def test_a_qualifier_from_outside_the_filter_cannot_reach_another_tenant(tmp_path):
    # Had the filter kept "x", the user's alias would have supplied the
    # tenant on SQLite: both tenants' rows would come back.
    table = Table("orders", "app_order", {"id": "id"}, "x.tenant_id = {tenant}")
    with pytest.raises(ValueError, match="not the filtered table"):
        Session(Catalogue([table]), {"tenant": 2}).generateNativeSQL(
            "SELECT (SELECT group_concat(id) FROM orders) FROM (SELECT 2 AS tenant_id) AS x",
            "sqlite")
    path = tmp_path / "cat.toml"
    path.write_text('[[tables]]\npublic = "orders"\ninternal = "app_order"\n'
                    'filter = "x.tenant_id = {tenant}"\n[tables.columns]\nid = "id"\n')
    with pytest.raises(CatalogueError, match="not the filtered table"):
        load_catalogue(path)


@pytest.mark.parametrize("dialect, fence", [
    ("mysql", "LIMIT 18446744073709551615 OFFSET 0"),
    ("bigquery", "LIMIT 9223372036854775807 OFFSET 0"),
    ("tsql", "OFFSET 0 ROWS"),
])
def test_the_fence_takes_each_dialect_s_form(dialect, fence):
    assert fence in rewrite("SELECT id FROM orders", dialect)


@pytest.mark.parametrize("row_filter, kept", [
    # A qualifier names a table the filter's subquery joins: it binds there.
    ("EXISTS (SELECT 1 FROM members AS m JOIN users AS u ON u.id = m.user_id "
     "WHERE u.name = 'x' AND m.order_id = App_Order.id)", '''"u"."name" = 'x\''''),
    # A subquery without FROM reads the filtered table's row.
    ("tenant_id = {user} AND EXISTS (SELECT 1 WHERE App_Order.id > 0)",
     'EXISTS(SELECT 1 WHERE "_internal"."id" > 0)'),
])
def test_a_filter_subquery_s_joins_bind_its_qualifiers(row_filter, kept):
    assert kept in membership("SELECT id FROM orders", row_filter)
