/*
 * Runs SQL statements through the client library's message buffers. SetSql splits the text into
 * positional markers and parameters, Prepare fetches the statement's metadata and sizes the
 * buffers, and ExecQuery binds the parameters into the input buffer and executes. The current row
 * lives in a single output buffer that Next overwrites, and Field objects decode their column from
 * it on request. A statement is tied to the database generation it was prepared under, so a
 * replaced attachment leads to a new prepare on the next execution.
 */
#include "platform/firebird/query.h"

#include <firebird/Interface.h>
#include <ibase.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/firebird/client_api.h"
#include "platform/firebird/database.h"
#include "platform/firebird/error.h"
#include "platform/firebird/named_parameters.h"
#include "platform/firebird/transaction.h"

namespace quorvel::platform::firebird {
namespace {

using detail::Handle;
using detail::Status;

constexpr int64_t kMsPerDay = 86'400'000;
constexpr int kIscDateOfDelphiZero = 15018;  // 1899-12-30 in days since 1858-11-17

// Describes one field of an input or output message. The offsets are byte positions in in_buf or
// out_buf: one for the value, one for its null indicator.
struct Column {
  std::string name;  // upper-case alias
  unsigned type = 0;
  int sub_type = 0;
  int scale = 0;
  unsigned length = 0;
  unsigned offset = 0;
  unsigned null_offset = 0;
};

// Returns 1 for zero or negative n, so a column without decimals gets factor 1.
int64_t Pow10(int n) {
  int64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

ISC_TIMESTAMP ToIscTimestamp(TDateTime t) {
  const int64_t ms = t.TotalMilliseconds();
  int64_t days = ms / kMsPerDay;
  int64_t rest = ms % kMsPerDay;
  // Division truncates toward zero, but the time part must not be negative. For -1 ms, days is 0
  // and rest is -1; the correction gives day -1 and 86,399,999 ms, stored as date 15017.
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  ISC_TIMESTAMP ts;
  ts.timestamp_date = static_cast<ISC_DATE>(days + kIscDateOfDelphiZero);
  // ISC_TIME counts ten-thousandths of a second, so one millisecond is ten units.
  ts.timestamp_time = static_cast<ISC_TIME>(rest * 10);
  return ts;
}

TDateTime FromIscTimestamp(ISC_DATE date, ISC_TIME time) {
  // The integer division drops anything finer than a millisecond: a time of 12345 units becomes
  // 1234 ms.
  const int64_t ms = (static_cast<int64_t>(date) - kIscDateOfDelphiZero) * kMsPerDay + time / 10;
  return TDateTime::FromTotalMilliseconds(ms);
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Being noreturn matters to callers such as the BOOLEAN case in Bind, where the variable has no
// value on this path.
[[noreturn]] void Unconvertible(const std::string& what, const std::string& to) {
  throw ConversionError("'" + what + "' is not a valid " + to + " value");
}

// The whole trimmed text must be a number: "12x", "1.5" and blank text are rejected, as is a value
// outside int64. std::from_chars also refuses a leading plus sign.
int64_t TextToInt64(const std::string& text) {
  const std::string t = Trim(text);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) Unconvertible(text, "integer");
  return v;
}

double TextToDouble(const std::string& text) {
  const std::string t = Trim(text);
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // Comparing with the end of the text rejects trailing characters that strtod would silently
  // leave unread.
  if (t.empty() || end != t.c_str() + t.size()) Unconvertible(text, "floating point");
  return v;
}

// Gives the integer the server stores for a NUMERIC or DECIMAL column, or the plain integer when
// scale is 0. With scale -2 the factor is 100, so the double 12.34 is stored as 1234.
int64_t ToScaled(const Value& v, int scale, const std::string& name) {
  // scale <= 0: the stored integer is value * 10^-scale
  const int64_t factor = Pow10(-scale);
  struct V {
    int64_t factor;
    const std::string& name;
    int64_t operator()(std::monostate) const { return 0; }
    int64_t operator()(bool b) const { return (b ? 1 : 0) * factor; }
    int64_t operator()(int64_t i) const { return i * factor; }
    int64_t operator()(double d) const {
      // In the default rounding mode halves go to the even neighbour: 0.125 at scale -2 becomes
      // 12.5 and then 12.
      const double scaled = std::nearbyint(d * static_cast<double>(factor));
      // The limit lies just below 2^63, beyond which the cast would be undefined. Writing the test
      // as a negated "less than" also catches NaN, for which each comparison is false.
      if (!(std::fabs(scaled) < 9.2e18)) Unconvertible(std::to_string(d), "integer");
      return static_cast<int64_t>(scaled);
    }
    int64_t operator()(const std::string& s) const {
      // Text for an unscaled column skips double, which cannot hold every integer above 2^53
      // exactly.
      if (factor == 1) return TextToInt64(s);
      return (*this)(TextToDouble(s));
    }
    int64_t operator()(TDateTime) const {
      throw ConversionError("parameter " + name + ": a date cannot be stored as a number");
    }
  };
  return std::visit(V{factor, name}, v);
}

// Null becomes 0 here; Bind returns before this for null values, so the case matters to
// Field::AsDouble.
double ToDouble(const Value& v) {
  struct V {
    double operator()(std::monostate) const { return 0; }
    double operator()(bool b) const { return b ? 1 : 0; }
    double operator()(int64_t i) const { return static_cast<double>(i); }
    double operator()(double d) const { return d; }
    double operator()(const std::string& s) const { return TextToDouble(s); }
    double operator()(TDateTime t) const { return t.Value(); }
  };
  return std::visit(V{}, v);
}

// Accepts a date value or a double. Integers, booleans and text are refused, not reinterpreted.
TDateTime ToDateTime(const Value& v, const std::string& name) {
  if (auto t = std::get_if<TDateTime>(&v)) return *t;
  if (auto d = std::get_if<double>(&v)) return TDateTime(*d);
  throw ConversionError("parameter " + name + ": '" + ValueToText(v) + "' is not a date and time");
}

// memcpy is used because a message offset need not suit the alignment of T for the vector's
// buffer, and a cast pointer would break aliasing rules.
template <class T>
void Put(unsigned char* buf, unsigned offset, T v) {
  std::memcpy(buf + offset, &v, sizeof v);
}
template <class T>
T Get(const unsigned char* buf, unsigned offset) {
  T v;
  std::memcpy(&v, buf + offset, sizeof v);
  return v;
}

// Accepts 1 to 31 ASCII letters, digits, underscores and dollar signs, starting with a letter.
// GenId needs this because it places the name directly in SQL text.
bool ValidIdentifier(const std::string& name) {
  if (name.empty() || name.size() > 31) return false;
  if (!std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$') return false;
  return true;
}

}  // namespace

// Holds the client-library objects and buffers of one statement. in_cols describes in_buf and
// out_cols describes out_buf, so each pair must come from the same prepare. has_row says whether
// out_buf holds a current row.
struct Query::Impl {
  Handle<Firebird::IStatement> statement;
  Handle<Firebird::IMessageMetadata> in_meta;
  Handle<Firebird::IMessageMetadata> out_meta;
  Handle<Firebird::IResultSet> cursor;
  std::vector<Column> in_cols;
  std::vector<Column> out_cols;
  std::vector<unsigned char> in_buf;
  std::vector<unsigned char> out_buf;
  unsigned statement_type = 0;
  uint64_t generation = 0;
  bool has_row = false;
  bool eof = true;
  Status status;

  bool IsSelect() const {
    return statement_type == isc_info_sql_stmt_select ||
           statement_type == isc_info_sql_stmt_select_for_upd;
  }

  // Returns to the unprepared state without contacting the status object, so it can run inside
  // error handling. The cursor goes first because it belongs to the statement.
  void Unprepare() {
    cursor.reset();
    statement.reset();
    in_meta.reset();
    out_meta.reset();
    in_cols.clear();
    out_cols.clear();
    has_row = false;
    eof = true;
  }

  // Reads the message layout once, so that binding and decoding need no further metadata calls.
  static std::vector<Column> Layout(Status& st, Firebird::IMessageMetadata* meta) {
    std::vector<Column> cols;
    const unsigned count = meta->getCount(st());
    st.Check();
    cols.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      Column c;
      const char* alias = meta->getAlias(st(), i);
      st.Check();
      c.name = UpperAscii(alias ? alias : "");
      // The lowest bit of the type code only says that the column is nullable. Clearing it lets
      // the switches compare with the plain SQL_ constants.
      c.type = meta->getType(st(), i) & ~1u;
      c.sub_type = meta->getSubType(st(), i);
      c.scale = meta->getScale(st(), i);
      c.length = meta->getLength(st(), i);
      c.offset = meta->getOffset(st(), i);
      c.null_offset = meta->getNullOffset(st(), i);
      st.Check();
      cols.push_back(std::move(c));
    }
    return cols;
  }

  // Creates a blob and stores its id in id; the column itself receives just that id. Text is sent
  // in pieces of at most 32768 bytes: 70000 bytes go as 32768, 32768 and 4464. Empty text sends no
  // segment but still yields an empty blob, not null.
  void WriteBlob(Firebird::IAttachment* att, Firebird::ITransaction* tra, const std::string& text,
                 ISC_QUAD& id) {
    Handle<Firebird::IBlob> blob(att->createBlob(status(), tra, &id, 0, nullptr));
    status.Check();
    for (size_t pos = 0; pos < text.size(); pos += 32768) {
      const auto len = static_cast<unsigned>(std::min<size_t>(32768, text.size() - pos));
      blob->putSegment(status(), len, text.data() + pos);
      status.Check();
    }
    blob->close(status());
    status.Check();
    blob.release();  // a closed blob releases itself
  }

  std::string ReadBlob(Firebird::IAttachment* att, Firebird::ITransaction* tra, ISC_QUAD id) {
    Handle<Firebird::IBlob> blob(att->openBlob(status(), tra, &id, 0, nullptr));
    status.Check();
    std::string text;
    char chunk[32768];
    for (;;) {
      unsigned got = 0;
      const int rc = blob->getSegment(status(), sizeof chunk, chunk, &got);
      // RESULT_SEGMENT means the segment was longer than the chunk and its remainder comes with
      // the next call, so both results append and continue.
      if (rc == Firebird::IStatus::RESULT_OK || rc == Firebird::IStatus::RESULT_SEGMENT) {
        text.append(chunk, got);
        continue;
      }
      if (rc == Firebird::IStatus::RESULT_NO_DATA) break;
      status.Check();
      break;
    }
    blob->close(status());
    // A close error does not discard the text, which has been read completely by now. In that case
    // the handle keeps the interface and releases it itself.
    if (!status.Failed()) blob.release();
    return text;
  }

  // Converts one parameter to the type the server expects at marker pos and writes it to in_buf. A
  // parameter used at several markers is converted for each one separately, since the column types
  // may differ.
  void Bind(unsigned pos, const Param& p, Firebird::IAttachment* att, Firebird::ITransaction* tra) {
    const Column& c = in_cols[pos];
    unsigned char* buf = in_buf.data();
    const Value& v = p.GetValue();
    // The indicator is written on every execution because in_buf is reused and may still hold the
    // flag from the previous one. For null the old value bytes remain but are not read.
    Put<short>(buf, c.null_offset, IsNullValue(v) ? -1 : 0);
    if (IsNullValue(v)) return;
    switch (c.type) {
      case SQL_SHORT: {
        const int64_t x = ToScaled(v, c.scale, p.Name());
        // The range applies to the scaled integer: 400.00 for a SMALLINT with scale -2 is 40000
        // and is rejected.
        if (x < std::numeric_limits<int16_t>::min() || x > std::numeric_limits<int16_t>::max())
          Unconvertible(ValueToText(v), "SMALLINT");
        Put<int16_t>(buf, c.offset, static_cast<int16_t>(x));
        break;
      }
      case SQL_LONG: {
        const int64_t x = ToScaled(v, c.scale, p.Name());
        if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max())
          Unconvertible(ValueToText(v), "INTEGER");
        Put<int32_t>(buf, c.offset, static_cast<int32_t>(x));
        break;
      }
      case SQL_INT64:
        Put<int64_t>(buf, c.offset, ToScaled(v, c.scale, p.Name()));
        break;
      case SQL_FLOAT:
        Put<float>(buf, c.offset, static_cast<float>(ToDouble(v)));
        break;
      case SQL_DOUBLE:
      case SQL_D_FLOAT:
        Put<double>(buf, c.offset, ToDouble(v));
        break;
      case SQL_BOOLEAN: {
        bool b;
        // Only booleans and integers are accepted; text, doubles and dates raise an error.
        if (auto pb = std::get_if<bool>(&v))
          b = *pb;
        else if (auto pi = std::get_if<int64_t>(&v))
          b = *pi != 0;
        else
          Unconvertible(ValueToText(v), "BOOLEAN");
        buf[c.offset] = b ? 1 : 0;
        break;
      }
      case SQL_TIMESTAMP:
        Put<ISC_TIMESTAMP>(buf, c.offset, ToIscTimestamp(ToDateTime(v, p.Name())));
        break;
      case SQL_TYPE_DATE:
        Put<ISC_DATE>(buf, c.offset, ToIscTimestamp(ToDateTime(v, p.Name())).timestamp_date);
        break;
      case SQL_TYPE_TIME:
        Put<ISC_TIME>(buf, c.offset, ToIscTimestamp(ToDateTime(v, p.Name())).timestamp_time);
        break;
      case SQL_TEXT:
      case SQL_VARYING: {
        const std::string* s = std::get_if<std::string>(&v);
        // A string value is used in place through s, without a copy; text is filled only for other
        // types.
        const std::string text = s ? std::string() : ValueToText(v);
        const std::string& t = s ? *s : text;
        // Both sizes are in bytes, so text with multi-byte characters reaches the limit at fewer
        // characters.
        if (t.size() > c.length)
          throw ConversionError("parameter " + p.Name() + ": text of " + std::to_string(t.size()) +
                                " bytes is longer than the column's " + std::to_string(c.length));
        if (c.type == SQL_VARYING) {
          // A VARYING value is a two-byte length followed by the bytes; the rest of the field is
          // left as it was.
          Put<uint16_t>(buf, c.offset, static_cast<uint16_t>(t.size()));
          std::memcpy(buf + c.offset + 2, t.data(), t.size());
        } else {
          std::memcpy(buf + c.offset, t.data(), t.size());
          // A fixed-length field has no length of its own, so the remainder is filled with spaces:
          // "AB" in a 5-byte field is followed by three.
          std::memset(buf + c.offset + t.size(), ' ', c.length - t.size());
        }
        break;
      }
      case SQL_BLOB: {
        ISC_QUAD id{};
        // The blob is created under the transaction that executes the statement, as its id would
        // otherwise not be usable there.
        WriteBlob(att, tra, ValueToText(v), id);
        Put<ISC_QUAD>(buf, c.offset, id);
        break;
      }
      // For a marker of this type only the null indicator carries information.
      case SQL_NULL:
        break;
      default:
        throw ConversionError("parameter " + p.Name() + ": unsupported column type " +
                              std::to_string(c.type));
    }
  }
};

Query::Query() : impl_(std::make_unique<Impl>()) {}

Query::Query(Database* database, Transaction* transaction, const std::string& sql) : Query() {
  database_ = database;
  transaction_ = transaction;
  SetSql(sql);
}

Query::~Query() = default;  // handles are released without server round trips

// Statement handles belong to one attachment and cannot move to another database.
void Query::SetDatabase(Database* database) {
  if (database != database_) impl_->Unprepare();
  database_ = database;
}

// An explicitly set database wins over the transaction's default one.
Database* Query::GetDatabase() const {
  if (database_) return database_;
  return transaction_ ? transaction_->DefaultDatabase() : nullptr;
}

void Query::SetSql(const std::string& sql) {
  // Assigning the same text again keeps the prepared statement and the current parameter values.
  // Any other text destroys the existing parameters, so references to them must not be kept across
  // this call.
  if (sql == sql_ && (!sql.empty() || params_.empty())) return;
  Close();
  impl_->Unprepare();
  sql_ = sql;
  NamedParameterSql parsed = RewriteNamedParameters(sql);
  positional_sql_ = std::move(parsed.positional_sql);
  position_names_ = std::move(parsed.position_names);
  params_.clear();
  position_param_.clear();
  // Equal names share one parameter, while each plain '?' gets its own. For ":A + :A + ?" there
  // are two parameters and position_param_ is 0, 0, 1.
  for (const auto& name : position_names_) {
    int index = -1;
    if (!name.empty())
      for (size_t k = 0; k < params_.size(); ++k)
        if (params_[k].Name() == name) index = static_cast<int>(k);
    if (index < 0) {
      params_.emplace_back(name);
      index = static_cast<int>(params_.size()) - 1;
    }
    position_param_.push_back(index);
  }
}

// The generation check turns a statement stale once its attachment has been dropped or replaced,
// even though the handle still exists.
bool Query::Prepared() const {
  const Database* db = GetDatabase();
  return impl_->statement && db && impl_->generation == db->Generation();
}

void Query::RequireTransaction() const {
  if (!transaction_) throw DatabaseError("query has no transaction: " + sql_);
  if (!GetDatabase()) throw DatabaseError("query has no database: " + sql_);
}

// Lets the database drop its attachment if the error means the connection is lost; callers rethrow
// afterwards.
void Query::NoteError(const std::exception& e) {
  if (Database* db = GetDatabase()) db->NoteError(e);
}

void Query::Prepare() {
  if (Prepared()) return;
  RequireTransaction();
  Transaction::Use use(*transaction_);
  Database* db = GetDatabase();
  impl_->Unprepare();
  Status& st = impl_->status;
  try {
    // Attachment may connect here and thereby raise the generation, which is why the generation is
    // recorded only at the end of this method.
    Firebird::IAttachment* att = db->Attachment();
    impl_->statement.reset(att->prepare(st(), use.Handle(), 0, positional_sql_.c_str(),
                                        static_cast<unsigned>(db->Settings().sql_dialect),
                                        Firebird::IStatement::PREPARE_PREFETCH_METADATA));
    st.Check();
    impl_->statement_type = impl_->statement->getType(st());
    st.Check();
    impl_->in_meta.reset(impl_->statement->getInputMetadata(st()));
    st.Check();
    impl_->out_meta.reset(impl_->statement->getOutputMetadata(st()));
    st.Check();
    impl_->in_cols = Impl::Layout(st, impl_->in_meta.get());
    impl_->out_cols = Impl::Layout(st, impl_->out_meta.get());
    // Buffers take the exact message length reported by the server; it can be 0, for example when
    // there are no parameters.
    impl_->in_buf.assign(impl_->in_meta->getMessageLength(st()), 0);
    impl_->out_buf.assign(impl_->out_meta->getMessageLength(st()), 0);
    st.Check();
  } catch (const std::exception& e) {
    impl_->Unprepare();
    NoteError(e);
    throw;
  }
  // Bind indexes in_cols by marker position, so a difference between this parser's count and the
  // server's would read past the end or shift the values.
  if (impl_->in_cols.size() != position_param_.size()) {
    impl_->Unprepare();
    throw DatabaseError("parameter markers do not match the statement: " + sql_);
  }
  impl_->generation = db->Generation();
}

Param& Query::Params(int index) {
  if (index < 0 || index >= ParamCount())
    throw DatabaseError("parameter index " + std::to_string(index) + " out of range");
  return params_[static_cast<size_t>(index)];
}

// Stored names are upper case, so the argument is folded before comparing. Returns null when
// nothing matches; ParamByName throws instead.
Param* Query::FindParam(const std::string& name) {
  const std::string upper = UpperAscii(name);
  for (auto& p : params_)
    if (p.Name() == upper) return &p;
  return nullptr;
}

Param& Query::ParamByName(const std::string& name) {
  if (Param* p = FindParam(name)) return *p;
  throw DatabaseError("parameter \"" + name + "\" does not exist in: " + sql_);
}

void Query::ClearParams() {
  for (auto& p : params_) p.SetNull();
}

// Closes any open cursor, prepares if necessary, binds, and executes. A SELECT is left on its
// first row, so callers read fields first and call Next afterwards.
void Query::ExecQuery() {
  RequireTransaction();
  Close();
  Prepare();
  Transaction::Use use(*transaction_);
  Impl& im = *impl_;
  Status& st = im.status;
  try {
    Firebird::IAttachment* att = GetDatabase()->Attachment();
    for (size_t pos = 0; pos < position_param_.size(); ++pos)
      im.Bind(static_cast<unsigned>(pos), params_[static_cast<size_t>(position_param_[pos])], att,
              use.Handle());
    void* in = im.in_buf.empty() ? nullptr : im.in_buf.data();
    if (im.IsSelect()) {
      im.cursor.reset(im.statement->openCursor(st(), use.Handle(), im.in_meta.get(), in,
                                               im.out_meta.get(), 0));
      st.Check();
      // Fetching at once makes Eof meaningful right after execution: an empty result has eof set
      // and no current row.
      const int rc = im.cursor->fetchNext(st(), im.out_buf.data());
      st.Check();
      im.eof = rc != Firebird::IStatus::RESULT_OK;
      im.has_row = !im.eof;
    } else {
      // A statement that is not a SELECT but has output columns, such as EXECUTE PROCEDURE,
      // delivers one row straight into out_buf. It has no cursor, so the first Next ends the loop.
      const bool outputs = !im.out_cols.empty();
      im.statement->execute(st(), use.Handle(), im.in_meta.get(), in,
                            outputs ? im.out_meta.get() : nullptr,
                            outputs ? im.out_buf.data() : nullptr);
      st.Check();
      im.has_row = outputs;
      im.eof = !outputs;
    }
  } catch (const std::exception& e) {
    // The row state is cleared before the error is passed on, so fields read as null instead of
    // showing stale buffer contents.
    im.cursor.reset();
    im.has_row = false;
    im.eof = true;
    NoteError(e);
    throw;
  }
}

// Reports the cursor, not the row: it stays true at the end of the data until Close, and is false
// for a statement that returned its row without a cursor.
bool Query::IsOpen() const { return impl_->cursor != nullptr; }

bool Query::Eof() const { return impl_->eof; }

// Overwrites out_buf with the next row. A Field obtained earlier then shows the new row's value,
// because it holds only the query and a column index.
void Query::Next() {
  Impl& im = *impl_;
  if (!im.cursor) {
    im.eof = true;
    im.has_row = false;
    return;
  }
  Transaction::Use use(*transaction_);
  try {
    const int rc = im.cursor->fetchNext(im.status(), im.out_buf.data());
    im.status.Check();
    im.eof = rc != Firebird::IStatus::RESULT_OK;
    im.has_row = !im.eof;
  } catch (const std::exception& e) {
    im.eof = true;
    im.has_row = false;
    NoteError(e);
    throw;
  }
}

void Query::Close() {
  Impl& im = *impl_;
  // The row state is reset even without a cursor, since a statement such as EXECUTE PROCEDURE can
  // leave a row behind.
  im.has_row = false;
  im.eof = true;
  if (!im.cursor) return;
  im.cursor->close(im.status());
  if (im.status.Failed())
    im.cursor.reset();  // ended with its transaction: only the interface is left to release
  else
    im.cursor.release();  // a closed cursor releases itself
}

// Returns 0 when no statement is prepared; otherwise asks the client library for the count.
int64_t Query::RowsAffected() {
  if (!impl_->statement) return 0;
  const uint64_t n = impl_->statement->getAffectedRecords(impl_->status());
  impl_->status.Check();
  return static_cast<int64_t>(n);
}

// Columns are known only after Prepare, so this is 0 before it and again after SetSql changes the
// text.
int Query::FieldCount() const { return static_cast<int>(impl_->out_cols.size()); }

bool Query::HasField(const std::string& name) const {
  const std::string upper = UpperAscii(name);
  for (const auto& c : impl_->out_cols)
    if (c.name == upper) return true;
  return false;
}

Field Query::Fields(int index) {
  if (index < 0 || index >= FieldCount())
    throw DatabaseError("field index " + std::to_string(index) + " out of range");
  return Field(this, static_cast<unsigned>(index));
}

Field Query::FieldByName(const std::string& name) {
  const std::string upper = UpperAscii(name);
  // If several columns have the same alias, the first one is returned; the others are reachable by
  // index.
  for (unsigned i = 0; i < impl_->out_cols.size(); ++i)
    if (impl_->out_cols[i].name == upper) return Field(this, i);
  throw DatabaseError("field \"" + name + "\" not found in: " + sql_);
}

// ---------------------------------------------------------------- Field

const std::string& Field::Name() const { return query_->impl_->out_cols[index_].name; }

bool Field::IsNull() const {
  const auto& im = *query_->impl_;
  // Without a current row each field counts as null, so reading after the end gives null values
  // and not an error.
  if (!im.has_row) return true;
  return Get<short>(im.out_buf.data(), im.out_cols[index_].null_offset) != 0;
}

// Decodes the column into the value type closest to it; the other As methods start from this
// result. Integers with a scale become doubles, for example raw 1234 with scale -2 gives 12.34,
// and AsString avoids that step for exact text.
Value Field::AsValue() const {
  if (IsNull()) return std::monostate{};
  auto& im = *query_->impl_;
  const Column& c = im.out_cols[index_];
  const unsigned char* buf = im.out_buf.data();
  auto scaled = [&](int64_t raw) -> Value {
    if (c.scale == 0) return raw;
    return static_cast<double>(raw) / static_cast<double>(Pow10(-c.scale));
  };
  switch (c.type) {
    case SQL_SHORT: return scaled(Get<int16_t>(buf, c.offset));
    case SQL_LONG: return scaled(Get<int32_t>(buf, c.offset));
    case SQL_INT64: return scaled(Get<int64_t>(buf, c.offset));
    case SQL_FLOAT: return static_cast<double>(Get<float>(buf, c.offset));
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return Get<double>(buf, c.offset);
    case SQL_BOOLEAN: return buf[c.offset] != 0;
    case SQL_TIMESTAMP: {
      const auto ts = Get<ISC_TIMESTAMP>(buf, c.offset);
      return FromIscTimestamp(ts.timestamp_date, ts.timestamp_time);
    }
    case SQL_TYPE_DATE: return FromIscTimestamp(Get<ISC_DATE>(buf, c.offset), 0);
    // A time is placed on day zero of TDateTime, so only the time of day remains.
    case SQL_TYPE_TIME: return FromIscTimestamp(kIscDateOfDelphiZero, Get<ISC_TIME>(buf, c.offset));
    case SQL_VARYING: {
      const auto len = Get<uint16_t>(buf, c.offset);
      return std::string(reinterpret_cast<const char*>(buf + c.offset + 2), len);
    }
    case SQL_TEXT: {
      std::string s(reinterpret_cast<const char*>(buf + c.offset), c.length);
      // Removes the padding of a fixed-length column. For an all-blank value find_last_not_of
      // returns npos, and adding 1 wraps to 0, so the whole string is erased.
      s.erase(s.find_last_not_of(' ') + 1);
      return s;
    }
    case SQL_BLOB: {
      // The row holds only the blob id, so its contents are fetched now, with a transaction in
      // use, and again on each further call.
      Transaction::Use use(*query_->transaction_);
      return im.ReadBlob(query_->GetDatabase()->Attachment(), use.Handle(),
                         Get<ISC_QUAD>(buf, c.offset));
    }
    default:
      throw ConversionError("field " + c.name + ": unsupported column type " +
                            std::to_string(c.type));
  }
}

// Null reads as 0, so callers that must tell the two apart need IsNull. Doubles are rounded to the
// nearest integer, with 2.5 giving 2 in the default mode; text must be a complete integer.
int64_t Field::AsInt64() const {
  const Value v = AsValue();
  struct V {
    const std::string& name;
    int64_t operator()(std::monostate) const { return 0; }
    int64_t operator()(bool b) const { return b ? 1 : 0; }
    int64_t operator()(int64_t i) const { return i; }
    int64_t operator()(double d) const {
      const double r = std::nearbyint(d);
      if (!(std::fabs(r) < 9.2e18)) Unconvertible(std::to_string(d), "integer");
      return static_cast<int64_t>(r);
    }
    int64_t operator()(const std::string& s) const { return TextToInt64(s); }
    int64_t operator()(TDateTime) const {
      throw ConversionError("field " + name + ": a date is not a number");
    }
  };
  return std::visit(V{Name()}, v);
}

// Raises a conversion error outside the 32-bit range instead of cutting off the high bits.
int32_t Field::AsInteger() const {
  const int64_t v = AsInt64();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    Unconvertible(std::to_string(v), "Integer");
  return static_cast<int32_t>(v);
}

double Field::AsDouble() const { return ToDouble(AsValue()); }

std::string Field::AsString() const {
  const Value v = AsValue();
  const Column& c = query_->impl_->out_cols[index_];
  if (c.scale < 0 && !IsNullValue(v)) {
    // Exact decimal text of a NUMERIC/DECIMAL column
    const unsigned char* buf = query_->impl_->out_buf.data();
    // Reads the stored integer again, because the double in v could show rounding errors in its
    // digits.
    int64_t raw = c.type == SQL_SHORT  ? Get<int16_t>(buf, c.offset)
                  : c.type == SQL_LONG ? Get<int32_t>(buf, c.offset)
                                       : Get<int64_t>(buf, c.offset);
    const bool negative = raw < 0;
    // Negating as unsigned keeps the smallest int64 value correct, whose magnitude does not fit a
    // signed int64.
    std::string digits = std::to_string(negative ? -static_cast<uint64_t>(raw) : raw);
    const size_t frac = static_cast<size_t>(-c.scale);
    // Guarantees a digit before the point. Raw -5 with scale -2 has the digits "5", is padded to
    // "005", and becomes "-0.05".
    if (digits.size() <= frac) digits.insert(0, frac - digits.size() + 1, '0');
    digits.insert(digits.size() - frac, ".");
    return negative ? "-" + digits : digits;
  }
  return ValueToText(v);
}

// Null gives a default TDateTime. Text is refused and not parsed, while a double, including a
// scaled numeric column, is accepted through ToDateTime.
TDateTime Field::AsDateTime() const {
  const Value v = AsValue();
  if (IsNullValue(v)) return TDateTime();
  if (auto s = std::get_if<std::string>(&v)) Unconvertible(*s, "date and time");
  return ToDateTime(v, Name());
}

bool Field::AsBoolean() const {
  const Value v = AsValue();
  if (auto b = std::get_if<bool>(&v)) return *b;
  // For other types any nonzero integer value is true. The value is rounded first, so 0.4 counts
  // as false, and null is false too.
  return AsInt64() != 0;
}

// ---------------------------------------------------------------- generators

int64_t GenId(Transaction& transaction, const std::string& generator, int64_t step) {
  // A generator name cannot be passed as a parameter marker, so it becomes part of the statement
  // text and is checked beforehand.
  if (!ValidIdentifier(generator))
    throw DatabaseError("invalid generator name \"" + generator + "\"");
  // With a null database the query uses the transaction's default one. RDB$DATABASE has exactly
  // one row, so GEN_ID is evaluated once; a step of 0 reads the current value without advancing
  // it.
  Query q(nullptr, &transaction,
          "SELECT GEN_ID(" + UpperAscii(generator) + ", " + std::to_string(step) +
              ") FROM RDB$DATABASE");
  q.ExecQuery();
  return q.Fields(0).AsInt64();
}

}  // namespace quorvel::platform::firebird
