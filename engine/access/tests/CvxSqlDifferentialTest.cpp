// Generated SQL beside SQLite: from a seed, tables with random rows and
// indexes, then queries (filters, joins in any FROM order, inner and outer
// joins with ON, DISTINCT, grouping, TOP, set operations, IN lists and
// sub-queries, CASE) and changes
// (UPDATE, DELETE, also correlated) run on the engine through the flat
// interface and on SQLite in memory. SQLite's side is written with the
// dialect's defined differences applied:
//   - LIKE is never unknown (a null operand gives false, NOT LIKE true);
//   - BETWEEN tests its upper bound first and stops unless that holds;
//   - x IN (list) is true at the first equal item, else the outcome of the
//     last comparison;
//   - x IN (SELECT ...) ignores the sub-query's nulls and is unknown for a
//     null x.
// A statement whose result differs between SQLite's standard form and the
// dialect form counts as a dialect difference; every engine result must
// agree with the dialect form. Rows compare in order where ORDER BY names
// every column, else as sorted lists.
//
// CI runs a few fixed seeds. CVX_SQLDIFF_SEEDS="first:count" and
// CVX_SQLDIFF_STATEMENTS (per seed) give a long form (scripts/sql-differential).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/access/tests/CvxSqlCompareUtil.h"

namespace {

using namespace CvxSqlCompare;

// One statement in the engine's form and in SQLite's standard and dialect
// forms; Query follows a change to read the changed table back.
struct TStatement {
  // Three texts of one statement: Engine runs on the engine, Standard and Dialect on SQLite. Only
  // the Dialect result is the reference; Standard serves to count where the two readings part.
  std::string Engine, Standard, Dialect;
  // True only where ORDER BY names every output column, so that equal keys mean equal rows and the
  // sequence can be compared; otherwise SameRows sorts both lists first.
  bool Ordered = false;
  // Empty for a statement that only reads; RunSeed takes a non-empty Query as the mark of a
  // change.
  std::string Query;
};

// Both forms of a piece of SQL, built side by side.
struct TSql {
  std::string Engine, Standard, Dialect;
  TSql() = default;
  // Left implicit on purpose of use: a plain string joined to a TSql becomes the same text in all
  // three forms, so only the predicates that differ need the three-part constructor.
  TSql(const std::string& All) : Engine(All), Standard(All), Dialect(All) {}
  TSql(std::string E, std::string S, std::string D) : Engine(std::move(E)), Standard(std::move(S)), Dialect(std::move(D)) {}
  // Joins form by form, so a difference built deep in a predicate stays in its own form up to the
  // finished statement.
  TSql operator+(const TSql& B) const { return {Engine + B.Engine, Standard + B.Standard, Dialect + B.Dialect}; }
};
// The member operator does not convert its left operand, so text in front of a TSql needs these
// free overloads.
TSql operator+(const std::string& A, const TSql& B) { return TSql(A) + B; }
TSql operator+(const char* A, const TSql& B) { return TSql(A) + B; }
// Needed because a literal would take two user-defined conversions (to std::string, then to TSql),
// and the language applies only one implicitly.
TSql operator+(const TSql& A, const char* B) { return A + TSql(B); }

// Column names carry the table's number and are therefore unique over the schema, which lets joins
// and sub-queries use them mostly unqualified.
struct TTable {
  std::string Name;
  std::vector<std::string> IntColumns;
  std::string Text;
};

// Draws a random schema and then an endless run of statements over it. Each choice comes from the
// one generator FRandom, so the sequence of calls decides the output: Schema is called once,
// first, then Next per statement. Next picks a statement kind, whose method puts together
// predicates as TSql values and returns a TStatement. An added or removed draw anywhere changes
// what a seed produces from there on.
class TGenerator {
 public:
  explicit TGenerator(uint32_t Seed) : FRandom(Seed) {
    for (int T = 1; T <= 4; ++T) {
      const std::string N = std::to_string(T);
      // T = 1 gives table t1 with the integer columns k1, a1, b1 and the text column s1.
      FTables.push_back({"t" + N, {"k" + N, "a" + N, "b" + N}, "s" + N});
    }
  }

  std::vector<std::string> Schema() {
    std::vector<std::string> Out;
    for (const TTable& T : FTables) {
      Out.push_back("CREATE TABLE " + T.Name + " (" + T.IntColumns[0] + " INTEGER, " + T.IntColumns[1] +
                    " INTEGER, " + T.IntColumns[2] + " INTEGER, " + T.Text + " VARCHAR(8))");
      // At least one row, so no table starts empty; later DELETE statements can still empty one.
      const int Rows = Pick(1, 10);
      for (int R = 0; R < Rows; ++R)
        Out.push_back("INSERT INTO " + T.Name + " VALUES (" + IntValue() + ", " + IntValue() + ", " + IntValue() +
                      ", " + TextValue() + ")");
      // Indexes come after the inserts, so they are built over existing rows. Later UPDATE and
      // DELETE statements then have to maintain them.
      for (const std::string& C : T.IntColumns)
        if (Chance(30)) Out.push_back("CREATE INDEX x" + C + " ON " + T.Name + " (" + C + ")");
      if (Chance(30)) Out.push_back("CREATE INDEX x" + T.Text + " ON " + T.Name + " (" + T.Text + ")");
    }
    return Out;
  }

  TStatement Next() {
    // Twelve equally likely numbers; Join holds two of them (1 and 2), and 9 falls to the default,
    // Delete.
    switch (Pick(0, 11)) {
      case 10: return OuterJoin();
      case 11: return Top();
      case 0: return Filter();
      case 1:
      case 2: return Join();
      case 3: return Distinct();
      case 4: return Grouped();
      case 5: return SetOperation();
      case 6: return SubQuery();
      case 7: return Cases();
      case 8: return Update();
      default: return Delete();
    }
  }

 private:
  // Both ends are included, so an array of seven entries is drawn with Pick(0, 6).
  int Pick(int Low, int High) { return std::uniform_int_distribution<int>(Low, High)(FRandom); }
  bool Chance(int Percent) { return Pick(1, 100) <= Percent; }
  // Returns a reference into FTables. Other methods compare such addresses to tell tables apart,
  // so the vector must not change after the constructor.
  const TTable& AnyTable() { return FTables[static_cast<size_t>(Pick(0, 3))]; }
  // The narrow range 0 to 6 makes equal values, and so join matches, duplicates and groups,
  // frequent even with at most ten rows a table.
  std::string IntValue() { return Chance(20) ? "NULL" : std::to_string(Pick(0, 6)); }
  std::string TextValue() {
    // The texts are lower case like the LIKE patterns, so SQLite's case-insensitive LIKE gives
    // what a case-sensitive one would.
    static const char* const Texts[] = {"'a'", "'ab'", "'b'", "'ba'", "'abc'", "'c'", "'ca'"};
    return Chance(20) ? "NULL" : Texts[Pick(0, 6)];
  }
  const std::string& IntColumn(const TTable& T) { return T.IntColumns[static_cast<size_t>(Pick(0, 2))]; }
  std::string Literal() { return std::to_string(Pick(0, 6)); }

  // A scalar over one table's integer columns.
  std::string IntExpression(const TTable& T) {
    // Numbers 3 and 4 both reach the default, so two draws in five give the bare column.
    switch (Pick(0, 4)) {
      case 0: return IntColumn(T) + " + " + Literal();
      case 1: return IntColumn(T) + " - " + IntColumn(T);
      case 2: return IntColumn(T) + " * " + Literal();
      default: return IntColumn(T);
    }
  }

  TSql InList(const std::string& Left) {
    std::vector<std::string> Items;
    const int N = Pick(1, 4);
    for (int I = 0; I < N; ++I) Items.push_back(Chance(15) ? "NULL" : Literal());
    std::string List;
    for (const std::string& Item : Items) List += (List.empty() ? "" : ", ") + Item;
    const bool Not = Chance(40);
    const std::string Plain = Left + (Not ? " NOT IN (" : " IN (") + List + ")";
    // The dialect form rebuilds the list as comparisons. For a1 IN (1, NULL, 3) Earlier is "a1 = 1
    // OR a1 = NULL" and Last is "a1 = 3". With a1 = 5 the standard list is unknown because of the
    // NULL, while the CASE falls to its ELSE and gives false, so NOT IN is true in the dialect and
    // keeps the row.
    std::string Earlier;
    for (size_t I = 0; I + 1 < Items.size(); ++I) Earlier += (I ? " OR " : "") + Left + " = " + Items[I];
    const std::string Last = Left + " = " + Items.back();
    // A single item has no earlier ones, and CASE WHEN without a condition would not parse, so the
    // last comparison stands alone. The outer brackets let the NOT below cover the whole
    // expression.
    std::string Dialect = Earlier.empty() ? "(" + Last + ")" : "(CASE WHEN " + Earlier + " THEN 1 ELSE " + Last + " END)";
    if (Not) Dialect = "NOT " + Dialect;
    return {Plain, Plain, Dialect};
  }

  // A predicate over the given tables' columns.
  TSql Predicate(const std::vector<const TTable*>& Tables) {
    const TTable& T = *Tables[static_cast<size_t>(Pick(0, static_cast<int>(Tables.size()) - 1))];
    static const char* const Ops[] = {" = ", " <> ", " < ", " <= ", " > ", " >= "};
    // Two numbers of ten reach the default, which calls Predicate twice. That is 0.4 further calls
    // on average, so the nesting ends and stays shallow.
    switch (Pick(0, 9)) {
      case 0:
      case 1: return TSql(IntExpression(T) + Ops[Pick(0, 5)] + Literal());
      case 2: {
        // O can be the same table as T, and even the same column, which gives a comparison such as
        // a1 < a1.
        const TTable& O = *Tables[static_cast<size_t>(Pick(0, static_cast<int>(Tables.size()) - 1))];
        return TSql(IntColumn(T) + Ops[Pick(0, 5)] + IntColumn(O));
      }
      case 3: return InList(IntColumn(T));
      case 4: {
        // L can exceed H, which makes an empty range: false for each non-null column value, and
        // true under NOT.
        const std::string C = IntColumn(T), L = Literal(), H = Literal();
        const bool Not = Chance(30);
        const std::string Plain = C + (Not ? " NOT BETWEEN " : " BETWEEN ") + L + " AND " + H;
        // The ELSE repeats the upper test instead of giving 0, so a null column stays unknown.
        // With BETWEEN 2 AND 4, the value 5 fails 5 <= 4 and gives false, 3 goes on to 3 >= 2 and
        // gives true, and null gives null.
        std::string Dialect = "(CASE WHEN " + C + " <= " + H + " THEN " + C + " >= " + L + " ELSE " + C + " <= " + H + " END)";
        if (Not) Dialect = "NOT " + Dialect;
        return {Plain, Plain, Dialect};
      }
      case 5: {
        static const char* const Patterns[] = {"'a%'", "'%a'", "'_b%'", "'%'", "'c_'"};
        const bool Not = Chance(30);
        const std::string Like = T.Text + " LIKE " + Patterns[Pick(0, 4)];
        const std::string Plain = (Not ? "NOT " : "") + Like;
        // COALESCE turns the unknown of a null text into false inside the NOT. For a null s1, NOT
        // LIKE is therefore true here and keeps the row, where the standard form is unknown and
        // drops it.
        return {Plain, Plain, (Not ? "NOT " : "") + std::string("COALESCE(") + Like + ", 0)"};
      }
      case 6: return TSql(IntColumn(T) + (Chance(50) ? " IS NULL" : " IS NOT NULL"));
      case 7: return TSql(T.Text + Ops[Pick(0, 5)] + TextValue());
      // The brackets keep an inner OR from being split by an AND that a caller puts next to it.
      default: return "(" + Predicate(Tables) + (Chance(50) ? " OR " : " AND ") + Predicate(Tables) + ")";
    }
  }

  // The parts are joined without brackets, so AND binds tighter than OR, also against text the
  // caller puts in front: "x = y AND p OR q" reads as (x = y AND p) OR q. The grouping is alike in
  // all three forms. Parts must be at least 1, or the text after WHERE is empty.
  TSql Where(const std::vector<const TTable*>& Tables, int Parts) {
    TSql W;
    for (int I = 0; I < Parts; ++I) W = I == 0 ? Predicate(Tables) : W + (Chance(80) ? " AND " : " OR ") + Predicate(Tables);
    return W;
  }

  static std::string FromList(const std::vector<const TTable*>& Tables) {
    std::string From;
    for (const TTable* T : Tables) From += (From.empty() ? "" : ", ") + T->Name;
    return From;
  }

  // ORDER BY every one of N output columns, in a random order and direction.
  std::string OrderAll(int N) {
    // Sorting by output position works for any column list; N must equal the number of columns
    // selected. For N = 2 a result might be " ORDER BY 2 DESC, 1". As every column takes part,
    // tied rows are identical and their mutual order cannot show.
    std::vector<int> Positions;
    for (int I = 1; I <= N; ++I) Positions.push_back(I);
    std::shuffle(Positions.begin(), Positions.end(), FRandom);
    std::string Order;
    for (int P : Positions) Order += (Order.empty() ? " ORDER BY " : ", ") + std::to_string(P) + (Chance(40) ? " DESC" : "");
    return Order;
  }

  static TStatement Select(const TSql& Sql, bool Ordered) {
    // The empty last member marks the statement as one that only reads.
    return {Sql.Engine, Sql.Standard, Sql.Dialect, Ordered, ""};
  }

  TStatement Filter() {
    const TTable& T = AnyTable();
    const TSql Sql = "SELECT " + T.IntColumns[0] + ", " + T.Text + " FROM " + T.Name + " WHERE " + Where({&T}, Pick(1, 3));
    return Select(Sql, false);
  }

  // Two to four tables chained by equalities, in a shuffled FROM order.
  TStatement Join() {
    std::vector<const TTable*> Tables;
    for (const TTable& T : FTables) Tables.push_back(&T);
    std::shuffle(Tables.begin(), Tables.end(), FRandom);
    Tables.resize(static_cast<size_t>(Pick(2, 4)));
    TSql W;
    // Each table after the first is tied to one that comes earlier in the list, so the equalities
    // connect all of them: three tables get two equalities, in a chain or both to the first.
    for (size_t I = 1; I < Tables.size(); ++I) {
      const TTable& Earlier = *Tables[static_cast<size_t>(Pick(0, static_cast<int>(I) - 1))];
      W = (I == 1 ? TSql() : W + " AND ") + IntColumn(*Tables[I]) + " = " + IntColumn(Earlier);
    }
    // An IN or OR list on one table restricts a join in any FROM order.
    const TTable& Listed = *Tables[static_cast<size_t>(Pick(0, static_cast<int>(Tables.size()) - 1))];
    if (Chance(40)) W = W + " AND " + InList(IntColumn(Listed));
    if (Chance(60)) W = W + " AND " + Where(Tables, Pick(1, 2));
    // Shuffled again after the conditions are built, so the FROM order says nothing about the
    // order in which the tables are linked.
    std::shuffle(Tables.begin(), Tables.end(), FRandom);
    std::string Columns;
    // One column per table, which is why OrderAll below is given the number of tables.
    for (const TTable* T : Tables) Columns += (Columns.empty() ? "" : ", ") + IntColumn(*T);
    const bool Ordered = Chance(30);
    TSql Sql = "SELECT " + Columns + " FROM " + FromList(Tables) + " WHERE " + W;
    if (Ordered) Sql = Sql + OrderAll(static_cast<int>(Tables.size()));
    return Select(Sql, Ordered);
  }

  // INNER or LEFT OUTER JOIN with an ON condition, filtered in WHERE.
  TStatement OuterJoin() {
    const TTable& A = AnyTable();
    const TTable* B = &AnyTable();
    while (B == &A) B = &AnyTable();
    // The redraw above keeps A and B different: there are no aliases, so a table joined to itself
    // would make its column names ambiguous.
    TSql On = IntColumn(*B) + " = " + IntColumn(A);
    // The extra condition is on the right table only. In a LEFT OUTER JOIN a row of A that fails
    // it stays, with nulls for B, whereas in WHERE it would be dropped.
    if (Chance(40)) On = On + " AND " + Predicate({B});
    const bool Left = Chance(70);
    TSql Sql = "SELECT " + IntColumn(A) + ", " + A.Text + ", " + IntColumn(*B) + ", " + B->Text + " FROM " + A.Name +
               (Left ? " LEFT OUTER JOIN " : " INNER JOIN ") + B->Name + " ON " + On;
    // IS NULL after an outer join finds rows of A without a partner, beside those whose partner
    // holds a null in that column.
    if (Chance(50)) Sql = Sql + " WHERE " + (Chance(30) ? TSql(IntColumn(*B) + " IS NULL") : Predicate({&A, B}));
    return Select(Sql, false);
  }

  // TOP over a total order is SQLite's LIMIT.
  TStatement Top() {
    const TTable& T = AnyTable();
    const std::string Count = std::to_string(Pick(1, 4));
    const TSql W = Chance(50) ? " WHERE " + Predicate({&T}) : TSql();
    const std::string Columns = IntColumn(T) + ", " + T.Text;
    // Ordering by both columns settles which rows TOP keeps: rows tied at the cut are identical,
    // so either choice gives the same result.
    const std::string Order = OrderAll(2);
    const TSql Rest = " FROM " + T.Name + W + Order;
    const TSql Engine = "SELECT TOP " + Count + " " + Columns + Rest;
    const TSql Lite = "SELECT " + Columns + Rest + " LIMIT " + Count;
    // Mixes two statements: the engine's text with TOP in front, SQLite's two with LIMIT at the
    // end. The remaining forms of both are discarded.
    return {Engine.Engine, Lite.Standard, Lite.Dialect, true, ""};
  }

  TStatement Distinct() {
    const TTable& T = AnyTable();
    // N counts the selected columns and must match the list built on the next line, because
    // OrderAll uses it for its positions.
    const int N = Pick(1, 2);
    const std::string Columns = N == 1 ? (Chance(50) ? T.Text : IntColumn(T)) : IntColumn(T) + ", " + T.Text;
    TSql Sql = "SELECT DISTINCT " + Columns + " FROM " + T.Name;
    if (Chance(50)) Sql = Sql + " WHERE " + Where({&T}, 1);
    const bool Ordered = Chance(70);
    if (Ordered) Sql = Sql + OrderAll(N);
    return Select(Sql, Ordered);
  }

  TStatement Grouped() {
    const TTable& T = AnyTable();
    const std::string Key = Chance(50) ? T.Text : IntColumn(T);
    // All entries but COUNT(*) end in an open bracket, which is closed after the column is added.
    static const char* const Aggregates[] = {"COUNT(*)", "SUM(", "MIN(", "MAX(", "COUNT("};
    const int A = Pick(0, 4);
    const std::string Aggregate = A == 0 ? Aggregates[0] : std::string(Aggregates[A]) + IntColumn(T) + ")";
    TSql Sql = "SELECT " + Key + ", " + Aggregate + " FROM " + T.Name;
    if (Chance(40)) Sql = Sql + " WHERE " + Where({&T}, 1);
    Sql = Sql + " GROUP BY " + Key;
    if (Chance(25)) Sql = Sql + " HAVING COUNT(*) > 1";
    const bool Ordered = Chance(70);
    // Both variants name the two output columns, so the order is total; the fixed one sorts by the
    // aggregate first.
    if (Ordered) Sql = Sql + (Chance(50) ? OrderAll(2) : " ORDER BY 2 DESC, 1");
    return Select(Sql, Ordered);
  }

  TStatement SetOperation() {
    const TTable& A = AnyTable();
    // B may be the same table as A; the two sides are separate SELECTs, so no names clash.
    const TTable& B = AnyTable();
    static const char* const Ops[] = {" UNION ", " UNION ALL ", " EXCEPT ", " INTERSECT "};
    const std::string Op = Ops[Pick(0, 3)];
    // Decided once for both sides, since a set operation needs the same number of columns left and
    // right.
    const bool Two = Chance(50);
    const auto Side = [&](const TTable& T) {
      TSql S = "SELECT " + IntColumn(T) + (Two ? ", " + T.Text : std::string()) + " FROM " + T.Name;
      if (Chance(50)) S = S + " WHERE " + Where({&T}, 1);
      return S;
    };
    TSql Sql = Side(A) + Op + Side(B);
    const bool Ordered = Chance(70);
    if (Ordered) Sql = Sql + OrderAll(Two ? 2 : 1);
    return Select(Sql, Ordered);
  }

  // IN and EXISTS over a sub-query, correlated or not, alone or in an OR.
  TSql SubQueryPredicate(const TTable& Outer) {
    const TTable* Inner = &AnyTable();
    while (Inner == &Outer) Inner = &AnyTable();
    // Inner is a different table from Outer, so the outer column in the correlation, written with
    // its table name, cannot be taken for one of the sub-query's own.
    const std::string Z = IntColumn(*Inner);
    const bool Correlated = Chance(40);
    const std::string Correlation = Correlated ? IntColumn(*Inner) + " = " + Outer.Name + "." + IntColumn(Outer) : "";
    if (Chance(40)) {
      const std::string Where = Correlated ? " WHERE " + Correlation : (Chance(50) ? " WHERE " + Z + " > " + Literal() : "");
      const std::string Sql = std::string(Chance(30) ? "NOT " : "") + "EXISTS (SELECT " + Z + " FROM " + Inner->Name + Where + ")";
      // One text serves all three forms: EXISTS is never unknown, so the null rules that separate
      // the dialect do not touch it.
      return TSql(Sql);
    }
    const std::string X = IntColumn(Outer);
    const bool Not = Chance(50);
    std::string Filter = Correlated ? Correlation : (Chance(50) ? Z + " > " + Literal() : "");
    const std::string Sub = "SELECT " + Z + " FROM " + Inner->Name + (Filter.empty() ? "" : " WHERE " + Filter);
    const std::string Plain = X + (Not ? " NOT IN (" : " IN (") + Sub + ")";
    // Nulls are filtered out inside the sub-query. If it yields 1 and NULL, then 5 NOT IN it is
    // unknown in the standard form but true in the dialect.
    const std::string NonNull = "SELECT " + Z + " FROM " + Inner->Name + " WHERE " + Z + " IS NOT NULL" +
                                (Filter.empty() ? "" : " AND " + Filter);
    // The CASE makes a null x unknown whatever the sub-query returns. SQLite's own IN gives false
    // for a null x when the sub-query is empty.
    std::string Dialect = "(CASE WHEN " + X + " IS NULL THEN NULL ELSE " + X + " IN (" + NonNull + ") END)";
    if (Not) Dialect = "NOT " + Dialect;
    return {Plain, Plain, Dialect};
  }

  TStatement SubQuery() {
    std::vector<const TTable*> Tables{&AnyTable()};
    if (Chance(40)) {
      const TTable* Other = &AnyTable();
      // Drawing the same table again leaves the query with one table, as the FROM list has no
      // aliases to tell two uses apart.
      if (Other != Tables[0]) Tables.push_back(Other);
    }
    std::shuffle(Tables.begin(), Tables.end(), FRandom);
    TSql W = SubQueryPredicate(*Tables[static_cast<size_t>(Pick(0, static_cast<int>(Tables.size()) - 1))]);
    if (Chance(60)) W = W + (Chance(50) ? " OR " : " AND ") + Predicate(Tables);
    std::string Columns;
    for (const TTable* T : Tables) Columns += (Columns.empty() ? "" : ", ") + IntColumn(*T) + ", " + T->Text;
    return Select("SELECT " + Columns + " FROM " + FromList(Tables) + " WHERE " + W, false);
  }

  TStatement Cases() {
    const TTable& T = AnyTable();
    const TSql When = Predicate({&T});
    const std::string Then = Chance(50) ? "'x'" : T.Text;
    // Without an ELSE, rows that do not meet the condition give null.
    const std::string Else = Chance(30) ? "" : (Chance(50) ? " ELSE " + T.Text : " ELSE 'y'");
    const TSql Case = "CASE WHEN " + When + " THEN " + Then + Else + " END";
    TSql Sql = "SELECT " + T.IntColumns[0] + ", " + Case + " FROM " + T.Name;
    // Repeats the same CASE as a filter. Where THEN yields the text column no row can pass, since
    // 'x' is not among the generated texts; an empty result is then the expected one.
    if (Chance(40)) Sql = Sql + " WHERE " + Case + " = 'x'";
    return Select(Sql, false);
  }

  TStatement Change(const TTable& T, const TSql& Sql) {
    // Reads back all four columns without an order, hence Ordered is false and the rows compare as
    // sorted lists.
    return {Sql.Engine, Sql.Standard, Sql.Dialect, false,
            "SELECT " + T.IntColumns[0] + ", " + T.IntColumns[1] + ", " + T.IntColumns[2] + ", " + T.Text + " FROM " + T.Name};
  }

  TStatement Update() {
    const TTable& T = AnyTable();
    TSql Sql = "UPDATE " + T.Name + " SET " + IntColumn(T) + " = " + IntExpression(T) + " WHERE ";
    // With a sub-query predicate the changed table is the outer one, so a correlated condition
    // refers to it by its table name.
    Sql = Sql + (Chance(50) ? SubQueryPredicate(T) : Where({&T}, Pick(1, 2)));
    return Change(T, Sql);
  }

  TStatement Delete() {
    const TTable& T = AnyTable();
    const TSql Sql = "DELETE FROM " + T.Name + " WHERE " + (Chance(50) ? SubQueryPredicate(T) : Where({&T}, Pick(1, 2)));
    return Change(T, Sql);
  }

  // The mapping from generator to range is left to the standard library, so a seed is sure to
  // repeat its statements only with the same build.
  std::mt19937 FRandom;
  std::vector<TTable> FTables;
};

struct TFigures {
  // Statements counts those compared, without the skipped ones, so it equals Agreements plus
  // Mismatches. DialectDifferences is counted independently of whether the engine agreed.
  int Statements = 0, Agreements = 0, DialectDifferences = 0, Mismatches = 0, Skipped = 0;
};

// Runs one seed's database and statements; mismatches are reported.
void RunSeed(uint32_t Seed, int Statements, TFigures& Figures) {
  TGenerator Generator(Seed);
  TEngineSide Engine;
  TSqliteSide Lite;
  for (const std::string& Sql : Generator.Schema()) {
    const TOutcome E = Engine.Run(Sql, 0);
    // A fatal assertion leaves only this function: the seed ends here, the test fails, and the
    // caller goes on with the next seed.
    ASSERT_FALSE(E.Failed) << "seed " << Seed << ": " << Sql << ": " << E.Error;
    ASSERT_FALSE(Lite.Run(Sql).Failed) << Sql;
  }
  // A generator of its own, so drawing the cursor type does not shift the statements a seed
  // yields.
  std::mt19937 CursorChoice(Seed);
  for (int I = 0; I < Statements; ++I) {
    const TStatement S = Generator.Next();
    const bool IsChange = !S.Query.empty();
    // The standard form of a change runs first and is rolled back by Probe, so the dialect form on
    // the next line starts from the same rows. Only the dialect form's change stays, and later
    // statements build on it.
    const TOutcome Standard = IsChange ? Lite.Probe(S.Standard, S.Query) : Lite.Run(S.Standard);
    const TOutcome Dialect = IsChange ? Lite.Run(S.Dialect) : Lite.Run(S.Dialect);
    const TOutcome Read = IsChange ? Lite.Run(S.Query) : TOutcome{};
    TOutcome Expected = Dialect;
    // A change itself returns no rows; the table read back stands in for them, while Affected
    // remains that of the change.
    if (IsChange) Expected.Rows = Read.Rows;
    // When SQLite refuses the dialect form there is no reference. The engine does not run the
    // statement either, so a refused change does not drive the two databases apart.
    if (Expected.Failed) {
      ++Figures.Skipped;
      continue;
    }
    ++Figures.Statements;
    // Affected is compared for changes only: after a query sqlite3_changes still reports the count
    // of an earlier change.
    if (Standard.Failed || !SameRows(Standard.Rows, Expected.Rows, S.Ordered) ||
        (IsChange && Standard.Affected != Expected.Affected))
      ++Figures.DialectDifferences;
    // Queries alternate at random between the static (0) and the live (3) result cursor; a change
    // runs with 0 whatever was drawn.
    const int16_t Cursor = CursorChoice() % 2 ? 0 : 3;
    TOutcome Actual = Engine.Run(S.Engine, IsChange ? 0 : Cursor);
    if (IsChange && !Actual.Failed) {
      // The read-back replaces Actual, so the count of changed rows is saved before and put back
      // after. If the read-back fails, Actual.Failed makes the comparison below fail.
      const int32_t Affected = Actual.Affected;
      Actual = Engine.Run(S.Query, 0);
      Actual.Affected = Affected;
    }
    const bool Agrees = !Actual.Failed && SameRows(Actual.Rows, Expected.Rows, S.Ordered) &&
                        (!IsChange || Actual.Affected == Expected.Affected);
    if (Agrees) {
      ++Figures.Agreements;
      continue;
    }
    ++Figures.Mismatches;
    // Not fatal, so the seed goes on. After a mismatch in a change the two databases may hold
    // different rows, and later mismatches of that seed can follow from it; start with the first
    // one.
    ADD_FAILURE() << "seed " << Seed << " statement " << I << " (cursor " << Cursor << "): " << S.Engine
                  << "\n  engine: " << (Actual.Failed ? "error " + Actual.Error : Joined(Actual.Rows))
                  << (IsChange ? " affected " + std::to_string(Actual.Affected) : "")
                  << "\n  sqlite: " << Joined(Expected.Rows)
                  << (IsChange ? " affected " + std::to_string(Expected.Affected) : "") << "\n  as " << S.Dialect;
  }
}

int EnvInt(const char* Name, int Default) {
  const char* Value = std::getenv(Name);
  // Unset and empty both give the default; text that is not a number gives 0 from atoi.
  return Value && *Value ? std::atoi(Value) : Default;
}

TEST(SqlDifferential, GeneratedStatementsAgreeWithTheReference) {
  uint32_t First = 1;
  int Seeds = 4;
  if (const char* Range = std::getenv("CVX_SQLDIFF_SEEDS"); Range && *Range) {
    // strtoul stops at the colon: "5:20" gives First = 5 and Seeds = 20, thus seeds 5 to 24, and
    // "7" runs seed 7 alone. Without the variable seeds 1 to 4 run.
    First = static_cast<uint32_t>(std::strtoul(Range, nullptr, 10));
    const char* Colon = std::strchr(Range, ':');
    Seeds = Colon ? std::atoi(Colon + 1) : 1;
  }
  const int Statements = EnvInt("CVX_SQLDIFF_STATEMENTS", 60);
  TFigures Figures;
  for (uint32_t Seed = First; Seed < First + static_cast<uint32_t>(Seeds); ++Seed) RunSeed(Seed, Statements, Figures);
  std::printf("statements %d, agreements %d, dialect differences %d, mismatches %d, skipped %d\n",
              Figures.Statements, Figures.Agreements, Figures.DialectDifferences, Figures.Mismatches, Figures.Skipped);
  // Skipped statements and dialect differences are only printed; they do not fail the test.
  EXPECT_EQ(Figures.Mismatches, 0);
}

}  // namespace
