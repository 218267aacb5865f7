/*
 * Connects the main database from a connection text and gives worker threads their own database
 * copies, transactions and statements. A mutex-guarded UnitState keeps the default database,
 * time-out, logger and clock. IdentificarBD connects a database and SetarDataBaseDefault registers
 * it; until then CriarDatabase and CriarConexao throw. NewComponent and CriarConexao note the step
 * they have reached, log it on failure and raise again, while LimparQuery logs and swallows the
 * error.
 */
#include "common/db/funcoes_comuns_db.h"

#include <dlfcn.h>
#include <firebird/Interface.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <new>

#include "common/db/connection_string.h"
#include "common/log/quorvel_logger.h"
#include "common/sync/quorvel_semaphore.h"
#include "platform/firebird/error.h"
#include "platform/process/program_path.h"

namespace quorvel::common {
namespace {

using platform::firebird::DatabaseError;

// The mutex guards the other fields. Database, log and clock are borrowed pointers: whoever
// registers them must keep them alive while the unit is in use.
struct UnitState {
  std::mutex mutex;
  Database* database = nullptr;
  int timeout_seconds = 0;
  TQuorvelLogger* log = nullptr;
  platform::Clock* clock = &platform::RealClock();
  std::string default_role;
};

UnitState& State() {
  static UnitState state;
  return state;
}

// Takes the mutex itself, and std::mutex is not recursive: a caller already holding it would
// deadlock, so callers must unlock before any step that may log.
TQuorvelLogger* UnitLog() {
  std::lock_guard lock(State().mutex);
  return State().log;
}

Database* RequireDefault() {
  std::lock_guard lock(State().mutex);
  if (!State().database) throw DatabaseError("no default database: SetarDataBaseDefault first");
  return State().database;
}

TQuorvelSemaphore& UnitSemaphore() {
  static TQuorvelSemaphore semaphore(
      "FuncoesComunsDB_" + platform::ProgramFile().filename().string(),
      TQuorvelSemaphore::kSemLimite);
  return semaphore;
}

// The client library this process has loaded, as the file it came from.
std::string ClientLibraryPath() {
  Dl_info info{};
  // dladdr finds which loaded object contains the address of a client function. The name belongs
  // to the loader, so it is copied into the returned string.
  if (dladdr(reinterpret_cast<void*>(&Firebird::fb_get_master_interface), &info) &&
      info.dli_fname)
    return info.dli_fname;
  return "libfbclient.so";
}

const char* TrueFalse(bool b) { return b ? "True" : "False"; }

// Attaches the default database, the transaction and the SQL in that order. `step` is set before
// each action, so when SetSql throws for NovoDataSet the log text ends in "Erro: Atribuir SQL";
// the half-built component is freed by its unique_ptr. RequireDefault sits inside the try, so a
// missing default reaches the same handler.
template <class Component>
std::unique_ptr<Component> NewComponent(Transaction& transacao, const std::string& sql,
                                        const char* create_step, const char* sql_step,
                                        const char* where) {
  std::string step;
  try {
    step = create_step;
    auto c = std::make_unique<Component>();
    step = "Atribuir DataBase";
    c->SetDatabase(RequireDefault());
    step = "Atribuir Transação";
    c->SetTransaction(&transacao);
    step = sql_step;
    c->SetSql(sql);
    return c;
  } catch (const std::exception& e) {
    if (auto log = UnitLog())
      log->AdicionarErroCritico(e, fmt::format("{}: {} | Erro: {}", where, sql, step), true);
    throw;
  }
}

}  // namespace

std::string ReadConnectionFile(const std::filesystem::path& file, TQuorvelLogger* log) {
  struct stat info {};
  // Any permission bit for group or others triggers the warning: 0644 leaves 044 after the mask,
  // 0600 leaves zero. A missing file gives no warning, and the reading below then yields an empty
  // text.
  if (log && ::stat(file.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    log->AdicionarFmt(true, TLogLevel::stError,
                      "AVISO: o arquivo de conexão {} pode ser lido por outros usuários "
                      "(permissões {:o}); restrinja com chmod 600",
                      file.string(), info.st_mode & 0777);
  std::ifstream in(file, std::ios::binary);
  std::string text, line;
  bool first = true;
  while (std::getline(in, line)) {
    // getline removes only the LF, so a file with CR LF endings still has its CR here; dropping it
    // makes both kinds of file give the same text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!first) text += "\r\n";
    text += line;
    first = false;
  }
  return text;
}

void SetDefaultRoleName(const std::string& role) {
  std::lock_guard lock(State().mutex);
  State().default_role = role;
}

std::string DefaultRoleName() {
  std::lock_guard lock(State().mutex);
  return State().default_role;
}

void IdentificarBD(const std::string& texto_conexao, TQuorvelLogger* log, Database& database) {
  // Declared outside the try so that the handlers can name them. If parsing fails both are still
  // empty, and the database name logged is the one the settings held before.
  std::string user_name;
  std::string role_name;
  try {
    const ConnectionString cs = ParseConnectionString(texto_conexao);
    if (log)
      log->AdicionarFmt(true, TLogLevel::stError, "Conectado em Server={};Database= {}", cs.server,
                        cs.path);
    user_name = cs.user_name;
    const std::string library = ClientLibraryPath();
    if (log) log->AdicionarFmt(true, TLogLevel::stError, "Biblioteca FIB Carregada: {}", library);
    auto& s = database.Settings();
    s.database_name = cs.DatabaseName();
    s.user_name = cs.user_name;
    s.password = cs.password;
    // Clearing first keeps a role from earlier settings from surviving. A text without ROLE
    // connects with none, ";ROLE=Gestor" gives Gestor, and a bare ";ROLE" takes DefaultRoleName.
    s.role_name.clear();
    if (cs.has_role) s.role_name = cs.role_name.empty() ? DefaultRoleName() : cs.role_name;
    role_name = s.role_name;
    database.Connect();
    if (log)
      log->AdicionarFmt(true, TLogLevel::stError, "Conexão FIB em {} - Usuário [{}] Role [{}]....... Ok",
                        s.database_name, s.user_name, s.role_name);
  } catch (const std::exception& e) {
    if (log)
      log->AdicionarErroCritico(
          e,
          fmt::format("Conexão FIB com problemas em {} - Usuário [{}] Role [{}]",
                      database.Settings().database_name, user_name, role_name),
          true);
  } catch (...) {
    if (log)
      log->AdicionarErroCritico(nullptr,
                                fmt::format("Conexão FIB com problemas em {} - Usuário [{}] Role [{}]",
                                            database.Settings().database_name, user_name, role_name),
                                true);
  }
}

void SetarDataBaseDefault(Database* database, int timeout_segundos, TQuorvelLogger* log,
                          platform::Clock& clock) {
  // All four values change under one lock, so CriarConexao cannot pair the time-out of one call
  // with the clock of another.
  std::lock_guard lock(State().mutex);
  State().database = database;
  State().timeout_seconds = timeout_segundos;
  State().log = log;
  State().clock = &clock;
}

Database* DataBaseDefault() {
  std::lock_guard lock(State().mutex);
  return State().database;
}

std::unique_ptr<Database> CriarDatabase() {
  auto clone = RequireDefault()->Clone();
  clone->SetAutoReconnect(true);
  clone->SetSyncTime(true);
  return clone;
}

std::unique_ptr<Transaction> CriarConexao(const std::string& nome, Database* database) {
  // Stands outside the try below, so a missing default is raised without a log line from here. It
  // is needed even when `database` is given, because the counter lives in the default database's
  // Tag.
  Database* default_database = RequireDefault();
  int timeout_seconds;
  platform::Clock* clock;
  {
    // Time-out and clock are copied under a short lock that ends before the semaphore is taken;
    // waiting there with the mutex held would block every other user of the unit state.
    std::lock_guard lock(State().mutex);
    timeout_seconds = State().timeout_seconds;
    clock = State().clock;
  }
  SemaphoreGuard guard(UnitSemaphore());
  // One counter numbers the transactions of all target databases. Counter 7 with nome
  // ThrTProcessarSetores gives cnx_ThrTProcessarSetores_007; from 1000 on the number simply grows
  // wider.
  const int counter = ++default_database->Tag();
  std::string step;
  try {
    step = "Criar Transação";
    auto t = std::make_unique<Transaction>(*clock);
    step = "Parametrizar";
    for (const char* p : {"write", "nowait", "rec_version", "read_committed"}) t->AddParam(p);
    step = "Setar TimeOut";
    // Widened to 64 bits before multiplying: 60 seconds become 60000 ms, while a 32-bit int would
    // overflow above 2147483 seconds.
    t->SetTimeout(std::chrono::milliseconds(static_cast<int64_t>(timeout_seconds) * 1000),
                  platform::firebird::TimeoutAction::Rollback);
    t->SetName(fmt::format("cnx_{}_{:03d}", nome, counter));
    step = database ? "AdicionarDataBase: Parametro" : "AdicionarDataBase: Default";
    Database* target = database ? database : default_database;
    t->AddDatabase(*target);
    t->SetDefaultDatabase(target);
    return t;
  } catch (const std::exception& e) {
    if (auto log = UnitLog()) log->AdicionarErroCritico(e, "CriarConexao." + step, true);
    throw;
  }
}

void ReverterTransacao(Transaction* transacao) {
  if (transacao && transacao->InTransaction()) transacao->Rollback();
}

std::unique_ptr<DataSet> NovoDataSet(Transaction& transacao, const std::string& sql) {
  return NewComponent<DataSet>(transacao, sql, "Criar DataSet", "Atribuir SQL", "NovoDataSet");
}

void NovoDataSet(std::unique_ptr<DataSet>& variavel, Transaction& transacao,
                 const std::string& sql) {
  if (!variavel) {
    variavel = NovoDataSet(transacao, sql);
    return;
  }
  // With false, LimparQuery closes without freeing. If closing fails it logs the error and empties
  // the variable, so the pointer must be tested again before the SQL is set.
  if (variavel->Active()) LimparQuery(variavel, false);
  if (variavel) variavel->SetSelectSql(sql);
}

std::unique_ptr<DataSet> NovoDataSet(Transaction& Transacao, const std::string& SQL,
                                     const std::vector<std::string>& Nomes,
                                     const std::vector<platform::firebird::Value>& Valores) {
  std::string step;
  try {
    step = "NovoDataSet";
    auto data_set = NovoDataSet(Transacao, SQL);
    step = "Parametrizar";
    const auto count = static_cast<std::size_t>(data_set->ParamCount());
    // Checked before any value is bound: two parameters with two names and one value raise an
    // error instead of reading past the end of Valores.
    if (Nomes.size() != count || Valores.size() != count)
      throw DatabaseError(fmt::format("{} nomes e {} valores para {} parâmetros", Nomes.size(),
                                      Valores.size(), count));
    for (std::size_t i = 0; i < count; ++i) data_set->ParamByName(Nomes[i]).SetValue(Valores[i]);
    step = "Abrir";
    data_set->Open();
    return data_set;
  } catch (const std::exception& e) {
    if (auto log = UnitLog())
      log->AdicionarErroCritico(e, fmt::format("NovoDataSet[Parametros]: {} | Erro: {}", SQL, step),
                                true);
    throw;
  }
}

std::unique_ptr<Query> NovoComandoQuery(Transaction& transacao, const std::string& sql) {
  auto q = NewComponent<Query>(transacao, sql, "Criar TFIBQuery", "Atribuir Qry",
                               "NovoComandoQuery");
  q->ClearParams();
  return q;
}

void NovoComandoQuery(std::unique_ptr<Query>& variavel, Transaction& transacao,
                      const std::string& sql) {
  if (!variavel) {
    variavel = NovoComandoQuery(transacao, sql);
    return;
  }
  variavel->SetSql(sql);
  variavel->ClearParams();
}

void LimparQuery(std::unique_ptr<DataSet>& variavel, bool liberar) {
  std::string step = "Verificar DataSet";
  std::string sql;
  try {
    if (!variavel) return;
    // Copied before closing, because the handler frees the component before it logs and could no
    // longer ask it for the text.
    sql = variavel->SelectSql();
    const bool open = variavel->Active();
    step = std::string("FecharDataSet: ") + TrueFalse(open);
    if (open) variavel->Close();
    step = "Liberar Memória";
    if (liberar) {
      step = "Free";
      variavel.reset();
      step = "Nil";
    } else {
      variavel->ClearParams();
    }
  } catch (const std::exception& e) {
    variavel.reset();
    if (auto log = UnitLog())
      log->AdicionarErroCritico(e,
                                std::string(".LimparQuery(FIBDataSet,") + TrueFalse(liberar) +
                                    ")." + step + " : [" + sql + "]",
                                true);
  }
}

// Follows the data set version, except that a query kept for reuse retains its parameter values
// here; NovoComandoQuery clears them when it sets the next SQL.
void LimparQuery(std::unique_ptr<Query>& variavel, bool liberar) {
  std::string step = "Verificar Query";
  std::string sql;
  try {
    if (!variavel) return;
    sql = variavel->Sql();
    const bool open = variavel->IsOpen();
    step = std::string("FecharQuery: ") + TrueFalse(open);
    if (open) variavel->Close();
    step = "Liberar Memória";
    if (liberar) {
      step = "Free";
      variavel.reset();
      step = "Nil";
    }
  } catch (const std::exception& e) {
    variavel.reset();
    if (auto log = UnitLog())
      log->AdicionarErroCritico(e,
                                std::string(".LimparQuery(FIBQuery, ") + TrueFalse(liberar) +
                                    ")." + step + " : [" + sql + "]",
                                true);
  }
}

bool ExcecaoFinalizaThread(const std::exception& e) {
  return dynamic_cast<const DatabaseError*>(&e) != nullptr ||
         dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
}

bool ExcecaoFinalizaThread(const std::exception_ptr& e) {
  // rethrow_exception on an empty pointer is undefined, so null is answered first. Rethrowing
  // recovers the type of the stored object; one not derived from std::exception does not end the
  // thread.
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ExcecaoFinalizaThread(ex);
  } catch (...) {
    return false;
  }
}

void ResetDatabaseUnitForTests() {
  // Restores the initial values of UnitState, so a field added there needs a line here too. Only
  // the pointers are forgotten; the objects stay with their owners.
  std::lock_guard lock(State().mutex);
  State().database = nullptr;
  State().timeout_seconds = 0;
  State().log = nullptr;
  State().clock = &platform::RealClock();
  State().default_role.clear();
}

}  // namespace quorvel::common
