/*
 * Moves raw alarms from a temporary table into the stored alarm table, and also writes alarms
 * generated by rules and timers, through prepared Firebird statements that share one transaction.
 * ValidarAlarmes drives a pass: it reads the raw rows, drops duplicates and refused alarms, stores
 * the rest, copies their information rows, deletes the handled raw rows and commits, mailing only
 * after that. Deletes, copies and duplicate answers are collected in member lists and sent in
 * groups, so they mean something only within the pass that filled them. Start events wait in a
 * pairing list for their end events, and StartPairing must run before that list can be used. The
 * remaining methods are short reads and deletes, each opening the transaction if needed and ending
 * it with a commit.
 */
#include "processes/alarms/alarm_storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "common/config/common_functions.h"
#include "common/db/funcoes_comuns_db.h"
#include "common/log/quorvel_logger.h"
#include "processes/alarms/alarm_columns.h"

namespace quorvel::processes {

namespace {

// CODIGOAVL and CODIGODISPOSITIVO both take :CODIGODISPOSITIVO, so one bind fills two columns. The
// text ":CODIGO," must stay in the VALUES list exactly like this, because InsertWithGeneratedCode
// finds it by searching the string.
constexpr const char* kInsertAlarm =
    "INSERT INTO VEICULOS_ALARMES (CODIGO, CODIGOVEICULO, CODIGOAVL, CODIGODISPOSITIVO, "
    "CODIGOALARMEEVENTO, CODIGO_OPERACAO, IDENTIFICADOR_DE, CODIGOEMPRESA, DATAHORA_ALARME, "
    "DATAHORA_GMT, OBSERVACAO, STATUS, LATITUDE, LONGITUDE, VELOCIDADE, SINALGPS, DIRECAO, "
    "ENDERECO, CIDADE, UF, MENSAGEM, REGRA_ORIGEM, CODIGO_OS, EVENTORELACAO_DATAHORA, "
    "EVENTORELACAO_LATITUDE, EVENTORELACAO_LONGITUDE, EVENTORELACAO_OS, CODIGOINCONFORMPACMAN, "
    "CODIGOSETORCUMPRIMENTO, TIPOATRASO, MOTORISTA, HODOMETRO, HODOMETRO_SOBRA, HORIMETRO, "
    "SINCRONIZADOR_EVENTO, EVENTO_SINCRONIZADO, DATAHORA_ORIGINAL, ALARME_PANICO, "
    "CODIGOREFERENCIA) VALUES (:CODIGO, :CODIGOVEICULO, :CODIGODISPOSITIVO, :CODIGODISPOSITIVO, "
    ":CODIGOALARMEEVENTO, :CODIGO_OPERACAO, :IDENTIFICADOR_DE, :CODIGOEMPRESA, :DATAHORA, "
    ":DATAHORA_GMT, :OBSERVACAO, :STATUS, :LATITUDE, :LONGITUDE, :VELOCIDADE, :SINALGPS, "
    ":DIRECAO, :ENDERECO, :CIDADE, :UF, :MENSAGEM, :REGRA_ORIGEM, :CODIGO_OS, "
    ":EVENTORELACAO_DATAHORA, :EVENTORELACAO_LATITUDE, :EVENTORELACAO_LONGITUDE, "
    ":EVENTORELACAO_OS, :CODIGOINCONFORMPACMAN, :CODIGOSETORCUMPRIMENTO, :TIPOATRASO, "
    ":MOTORISTA, :HODOMETRO, :HODOMETRO_SOBRA, :HORIMETRO, :SINCRONIZADOR_EVENTO, "
    ":EVENTO_SINCRONIZADO, :DATAHORA_ORIGINAL, :ALARME_PANICO, :CODIGOREFERENCIA)";

// A null sector makes the sector condition true, so an alarm without a sector matches a stored one
// with any sector. Rows with status 'D' do not count as duplicates, and rows whose DATAHORA_GMT is
// null can never match. The cast gives the parameter a type where it is only tested for null.
// DuplicateGroup repeats this condition, so both must change together.
constexpr const char* kDuplicate =
    "SELECT VA.CODIGO FROM VEICULOS_ALARMES VA WHERE VA.CODIGOVEICULO = :CODIGOVEICULO AND "
    "VA.CODIGODISPOSITIVO = :CODIGODISPOSITIVO AND VA.DATAHORA_GMT = :DATAHORA_GMT AND "
    "VA.CODIGOALARMEEVENTO = :CODIGOALARME AND (CAST(:CODIGOSETORCUMPRIMENTO AS INTEGER) IS NULL "
    "OR VA.CODIGOSETORCUMPRIMENTO = :CODIGOSETORCUMPRIMENTO) AND VA.STATUS <> 'D'";

// The range may also bring rows that are not in the pass; they do no harm because Store looks rows
// up by code.
constexpr const char* kRawData =
    "SELECT CODIGO, STATUS, VELOCIDADE, SINALGPS, DIRECAO, MENSAGEM, ORIGEM, CODIGOEVENTOVEICULO "
    "FROM VEICULOS_ALARMES_TEMP WHERE CODIGO BETWEEN :PRIMEIRO AND :ULTIMO";

// Raw rows are deleted this many at a time; a shorter last group repeats its last code.
constexpr int kDeleteGroup = 100;

// Alarms are checked for a stored duplicate this many at a time, with kDuplicate's condition for
// each; a shorter last group repeats its last alarm. The statement answers the positions that
// have one.
constexpr int kDuplicateGroup = 50;

// The information rows of this many stored alarms are copied at a time from where they wait, in
// the order of the alarms and of the rows; a shorter last group repeats its last alarm.
constexpr int kCopyGroup = 50;

// Builds one statement that copies rows for up to kCopyGroup alarms. Parameters :R0 to :R49 are
// raw codes and :A0 to :A49 the stored codes that replace them, bound in pairs by CopyDynamicRows.
std::string CopyDynamicGroup() {
  std::string when_code, when_order, in;
  for (int k = 0; k < kCopyGroup; ++k) {
    when_code += fmt::format(" WHEN :R{0} THEN :A{0}", k);
    when_order += fmt::format(" WHEN :R{0} THEN {0}", k);
    in += fmt::format("{}:R{}", k ? ", " : "", k);
  }
  // The first CASE turns a raw code into its stored code, the second into its place in the group,
  // so rows go in by alarm and then by their own CODIGO. Repeated pairs at the end of a short
  // group are harmless: IN still selects each row once, and the first matching WHEN decides.
  return "INSERT INTO VEICULOS_ALARMES_INF_DIN (CODIGO_VEICULOS_ALARMES, INFORMACAO) SELECT CASE "
         "T.CODIGO_VEIC_ALARMES_TEMP" +
         when_code +
         " END, T.INFORMACAO FROM VEICULOS_ALARMES_TEMP_INF T WHERE "
         "T.CODIGO_VEIC_ALARMES_TEMP IN (" +
         in + ") ORDER BY CASE T.CODIGO_VEIC_ALARMES_TEMP" + when_order + " END, T.CODIGO";
}

// RDB$DATABASE has exactly one row, so each SELECT yields its own position k if a duplicate exists
// and nothing otherwise. If only the alarms at positions 3 and 17 have one, the result is the two
// rows 3 and 17.
std::string DuplicateGroup() {
  std::string sql;
  for (int k = 0; k < kDuplicateGroup; ++k)
    sql += fmt::format(
        "{0}SELECT {1} FROM RDB$DATABASE WHERE EXISTS (SELECT 1 FROM VEICULOS_ALARMES VA WHERE "
        "VA.CODIGOVEICULO = :V{1} AND VA.CODIGODISPOSITIVO = :D{1} AND VA.DATAHORA_GMT = :G{1} AND "
        "VA.CODIGOALARMEEVENTO = :E{1} AND (CAST(:S{1} AS INTEGER) IS NULL OR "
        "VA.CODIGOSETORCUMPRIMENTO = :S{1}) AND VA.STATUS <> 'D')",
        k ? " UNION ALL " : "", k);
  return sql;
}

// Derives the second insert from kInsertAlarm, so that the column list is kept in one place. The
// code is then drawn and returned by the insert itself, which saves the separate round trip that
// next_code_ needs.
std::string InsertWithGeneratedCode() {
  std::string sql = kInsertAlarm;
  // With its colon and comma the text matches only the value for CODIGO: the column name has no
  // colon, and names such as :CODIGOVEICULO continue with another character. The 8 replaced below
  // is the length of ":CODIGO,", comma included, so the new text brings its own comma.
  const auto at = sql.find(":CODIGO,");
  sql.replace(at, 8, "GEN_ID(GEN_VEICULOS_ALARMES, 1),");
  return sql + " RETURNING CODIGO";
}

// Gives parameters :C0 to :C99. DeleteRawRows must bind all of them at each run.
std::string DeleteRawGroup() {
  std::string sql = "DELETE FROM VEICULOS_ALARMES_TEMP WHERE CODIGO IN (";
  for (int k = 0; k < kDeleteGroup; ++k) sql += fmt::format("{}:C{}", k ? ", " : "", k);
  return sql + ")";
}

std::string Bool(bool value) { return value ? "True" : "False"; }

// Zero and negative numbers stand for "no value" in these alarm fields and become NULL. For the
// sector of the duplicate queries this also switches the sector comparison off.
void SetPositive(platform::firebird::Param& param, int value) {
  if (value > 0)
    param.SetInteger(value);
  else
    param.SetNull();
}

// The columns every insert of a stored alarm takes from the alarm as they are.
void BindAlarmIdentity(platform::firebird::Query& q, const TAvisoNovosAlarmes& a) {
  // These names must exist in both insert statements. The date with time zone removed,
  // DATAHORA_GMT, is left to the callers because raw alarms store it and generated ones store
  // NULL.
  q.ParamByName("CODIGOVEICULO").SetInteger(a.CodigoVeiculo);
  q.ParamByName("CODIGODISPOSITIVO").SetInteger(a.CodigoDispositivo);
  q.ParamByName("CODIGOALARMEEVENTO").SetInteger(a.CodigoAlarmeEvento);
  q.ParamByName("CODIGOEMPRESA").SetInteger(a.CodigoEmpresa);
  q.ParamByName("LATITUDE").SetInteger(a.Latitude);
  q.ParamByName("LONGITUDE").SetInteger(a.Longitude);
  q.ParamByName("DATAHORA").SetDateTime(a.DataHora);
}

}  // namespace

// The mail item carries no stored alarm code, and the coordinates are passed on in the alarm's own
// integer form, without conversion to degrees.
TNovoAlarme EmailItemOf(const TAvisoNovosAlarmes& alarme) {
  TNovoAlarme item;
  item.CodigoEmpresa = alarme.CodigoEmpresa;
  item.CodigoAlarmeEvento = alarme.CodigoAlarmeEvento;
  item.Identificador = alarme.Identificador;
  item.Placa = alarme.Placa;
  item.Operacao = alarme.Operacao;
  item.DescricaoAlarme = alarme.DescricaoAlarme;
  item.DataHora = alarme.DataHora;
  item.Lat = alarme.Latitude;
  item.Lng = alarme.Longitude;
  return item;
}

// A pairing given in the settings wins; otherwise the built-in one is used if synchronised events
// are on, and the one for no pairing if they are off. The cast gives both branches the common base
// type that the conditional needs. The log pointer is dereferenced here, so it must be set.
FirebirdAlarmStore::FirebirdAlarmStore(AlarmStorageSettings settings)
    : settings_(std::move(settings)),
      log_(*settings_.log),
      pairing_(settings_.pairing               ? *settings_.pairing
               : settings_.synchronised_events ? static_cast<StartEndPairing&>(sync_pairing_)
                                               : no_pairing_) {
  // Only a database created here is owned; one that comes from the settings must outlive this
  // store, which keeps a plain pointer to it.
  if (!settings_.database) own_database_ = common::CriarDatabase();
  database_ = settings_.database ? settings_.database : own_database_.get();
  // The statements below keep a pointer to this transaction, so it is created before them and the
  // destructor releases it after them.
  transaction_ = common::CriarConexao("ThrAlarmes", database_);
  auto& tr = *transaction_;
  insert_ = std::make_unique<Query>(database_, &tr, kInsertAlarm);
  delete_raw_ = std::make_unique<Query>(database_, &tr, DeleteRawGroup());
  insert_event_link_ = std::make_unique<Query>(
      database_, &tr,
      "INSERT INTO VEICULOS_ALARMES_EVENTOS (CODIGO_VEICULOS_ALARMES, CODIGO_VEICULOS_EVENTOS) "
      "VALUES (:CODIGOALARMEVEICULO, :CODIGOEVENTOVEICULO)");
  insert_dynamic_ = std::make_unique<Query>(
      database_, &tr,
      "INSERT INTO VEICULOS_ALARMES_INF_DIN (CODIGO_VEICULOS_ALARMES, INFORMACAO) VALUES "
      "(:CODIGO_VEICULOS_ALARMES, :INFORMACAO)");
  insert_history_link_ = std::make_unique<Query>(
      database_, &tr,
      "INSERT INTO RASTREAMENTO_HISTORICO_ALARMES (CODIGOHISTORICO, CODIGOALARME) VALUES "
      "(:CODIGOHISTORICO, :CODIGOALARMEVEICULO)");
  driver_alarms_ = std::make_unique<Query>(
      database_, &tr, "EXECUTE PROCEDURE PROCESSAR_ALARMES_MOTORISTA(:TIMEOUT)");
  raw_data_ = std::make_unique<Query>(database_, &tr, kRawData);
  // Firebird generators stand outside transactions: a code drawn here is not given back by a
  // rollback, so a failed insert leaves a gap in the numbering.
  next_code_ = std::make_unique<Query>(database_, &tr,
                                       "SELECT GEN_ID(GEN_VEICULOS_ALARMES, 1) FROM RDB$DATABASE");
  duplicate_ = std::make_unique<Query>(database_, &tr, kDuplicate);
  duplicate_group_ = std::make_unique<Query>(database_, &tr, DuplicateGroup());
  new_alarms_ = std::make_unique<Query>(database_, &tr, "SELECT * FROM PROCESSAR_ALARMES_NOVO");
  dynamic_info_ = std::make_unique<Query>(
      database_, &tr,
      "SELECT CODIGO_VEIC_ALARMES_TEMP, INFORMACAO FROM VEICULOS_ALARMES_TEMP_INF WHERE "
      "CODIGO_VEIC_ALARMES_TEMP BETWEEN :PRIMEIRO AND :ULTIMO ORDER BY CODIGO");
  insert_status_ = std::make_unique<Query>(
      database_, &tr,
      "INSERT INTO VEICULOS_STATUS (CODIGOALARMEEVENTO, CODIGOVEICULO, CODIGODISPOSITIVO, "
      "CODIGOSTATUS, MOTORISTA, DATAHORA, LATITUDE, LONGITUDE) VALUES (:CODIGOALARMEEVENTO, "
      ":CODIGOVEICULO, :CODIGODISPOSITIVO, :CODIGOSTATUS, NULL, :DATAHORA, :LATITUDE, "
      ":LONGITUDE)");
  // The device's last recorded time is matched against DATAHORA_GMT of the history of the vehicle
  // that the device is listed with. No row comes back when that history row does not exist.
  last_history_ = std::make_unique<Query>(
      database_, &tr,
      "SELECT FIRST 1 RH.DATAHORA AS DATAHORA_ULTIMO_HISTORICO, RH.DATAHORA_GMT FROM "
      "DISPOSITIVOS_INFO_HISTORICOS DIH JOIN LISTAGEMVEICULOS LV ON LV.CODIGODISPOSITIVO = "
      "DIH.CODIGODISPOSITIVO JOIN RASTREAMENTO_HISTORICO RH ON RH.CODIGOVEICULO = LV.CODIGOVEICULO "
      "AND DIH.DATAHORA_ULTIMO_HISTORICO = RH.DATAHORA_GMT WHERE DIH.CODIGODISPOSITIVO = "
      ":CODIGODISPOSITIVO");
  // Compares DATAHORA_ALARME, not the GMT date, so it also finds generated alarms, whose
  // DATAHORA_GMT is NULL. Status plays no part here, unlike in kDuplicate.
  stored_alarm_ = std::make_unique<Query>(
      database_, &tr,
      "SELECT FIRST 1 VA.CODIGO FROM VEICULOS_ALARMES VA WHERE VA.CODIGOVEICULO = :CODIGOVEICULO "
      "AND VA.CODIGODISPOSITIVO = :CODIGODISPOSITIVO AND VA.CODIGOALARMEEVENTO = "
      ":CODIGOALARMEEVENTO "
      "AND VA.DATAHORA_ALARME = :DATAHORA");
  delete_buffer_ = std::make_unique<Query>(
      database_, &tr, "DELETE FROM TABELAS_BUFFER_PROCESSOS WHERE CODIGO = :CODIGO");
  insert_generated_ = std::make_unique<Query>(database_, &tr, InsertWithGeneratedCode());
  copy_dynamic_ = std::make_unique<Query>(database_, &tr, CopyDynamicGroup());
}

FirebirdAlarmStore::~FirebirdAlarmStore() {
  // The waiting list outlives this store; its statements go with this transaction.
  if (pairing_bound_) UnbindSyncEvents(*transaction_);
  // Work that was not committed is undone, not saved. The statements are destroyed next and the
  // transaction last, since they refer to it.
  common::ReverterTransacao(transaction_.get());
  for (auto* q : {&insert_, &delete_raw_, &insert_event_link_, &insert_dynamic_,
                  &insert_history_link_, &driver_alarms_, &raw_data_, &next_code_, &duplicate_,
                  &duplicate_group_, &new_alarms_, &dynamic_info_, &insert_status_, &last_history_,
                  &stored_alarm_, &delete_buffer_, &insert_generated_, &copy_dynamic_})
    q->reset();
  transaction_.reset();
}

// May be called when a transaction is already open; it then joins that one. A later commit or
// rollback therefore covers everything done since the real start.
void FirebirdAlarmStore::Begin() {
  if (!transaction_->InTransaction()) transaction_->Start();
}

// Closes cursors that an exception may have left open and undoes the transaction. It does not
// touch the lists in memory, so ValidarAlarmes clears those itself.
void FirebirdAlarmStore::Rollback() {
  try {
    for (auto* q : {&raw_data_, &duplicate_, &duplicate_group_, &new_alarms_, &dynamic_info_,
                    &insert_generated_})
      if ((*q)->IsOpen()) (*q)->Close();
  } catch (const std::exception&) {
    // The rollback below ends the cursors anyway.
  }
  common::ReverterTransacao(transaction_.get());
}

// Called for alarms that are already committed. An exception from the sender is logged and goes no
// further, so a mail failure cannot undo or stop the pass.
void FirebirdAlarmStore::Mail(const TAvisoNovosAlarmes& alarme) {
  if (!settings_.email.send) return;
  try {
    // Only a send that returns true resets the count; a false result leaves it as it is.
    if (settings_.email.send(EmailItemOf(alarme))) email_failures_ = 0;
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "TProcessarAlarme.Execute.EnviarAlarmeEmail => InformarNovoAlarme",
                              false);
    // The fourth failure since the last successful send calls drop and starts the count again:
    // failures 1 to 3 are only logged, number 4 drops.
    if (++email_failures_ > 3) {
      email_failures_ = 0;
      if (settings_.email.drop) settings_.email.drop();
    }
  }
}

// Only notes the raw code. The row is deleted by DeleteRawRows at the end of the pass, in the same
// transaction as the inserts.
void FirebirdAlarmStore::DeleteRaw(int codigo) {
  log_.Adicionar("Excluindo alarme da tabela temporária.");
  raw_to_delete_.push_back(codigo);
}

// With 250 codes this runs three times: two full groups, then the last 50 codes with the final one
// repeated in the other 50 parameters.
void FirebirdAlarmStore::DeleteRawRows() {
  for (std::size_t at = 0; at < raw_to_delete_.size(); at += kDeleteGroup) {
    const std::size_t end = std::min(raw_to_delete_.size(), at + kDeleteGroup);
    // All parameters are bound at every run, since one left alone could still hold a code of the
    // group before. The min with end - 1 does the repeating, and a code listed twice in IN changes
    // nothing.
    for (int k = 0; k < kDeleteGroup; ++k)
      delete_raw_->ParamByName(fmt::format("C{}", k))
          .SetInteger(raw_to_delete_[std::min(at + static_cast<std::size_t>(k), end - 1)]);
    delete_raw_->ExecQuery();
  }
  raw_to_delete_.clear();
}

// The sector is not part of the key. A match on the key therefore only means that the database
// must be asked again, not that the alarm is a duplicate.
FirebirdAlarmStore::AlarmKey FirebirdAlarmStore::KeyOf(const TAvisoNovosAlarmes& a) {
  return {a.CodigoVeiculo, a.CodigoDispositivo, a.CodigoAlarmeEvento, a.DataHoraGMT.Value()};
}

// The alarm and its duplicate state are removed together because both vectors share their
// positions. Afterwards position i holds the next alarm, so the caller must not advance, and
// references to elements from i onwards are no longer usable.
void FirebirdAlarmStore::Drop(std::vector<TAvisoNovosAlarmes>& pass, std::size_t i) {
  pass.erase(pass.begin() + static_cast<std::ptrdiff_t>(i));
  duplicates_.erase(duplicates_.begin() + static_cast<std::ptrdiff_t>(i));
}

// Answers from the cached group result where that is still current, asks the database for a new
// group at the first unknown alarm, and asks for a single alarm when this pass may have changed
// the answer.
bool FirebirdAlarmStore::Duplicate(const std::vector<TAvisoNovosAlarmes>& pass, std::size_t i) {
  const TAvisoNovosAlarmes& a = pass[i];
  // An alarm this pass stored with the same vehicle, device and event at about the same time
  // may be its duplicate and be newer than its group's answer: it is asked again on its own.
  const AlarmKey key = KeyOf(a);
  const bool near_stored =
      std::any_of(stored_keys_.begin(), stored_keys_.end(), [&](const AlarmKey& k) {
        // Dates count in days, so 1.0 / 86400 is one second. The tolerance avoids comparing
        // floating-point dates for exact equality.
        return k.veiculo == key.veiculo && k.dispositivo == key.dispositivo &&
               k.evento == key.evento && std::fabs(k.gmt - key.gmt) < 1.0 / 86400;
      });
  if (near_stored) {
    // This runs in the transaction that did the inserts, so it sees alarms stored earlier in this
    // pass although they are not committed yet.
    auto& dup = *duplicate_;
    dup.ParamByName("CODIGOVEICULO").SetInteger(a.CodigoVeiculo);
    dup.ParamByName("CODIGODISPOSITIVO").SetInteger(a.CodigoDispositivo);
    dup.ParamByName("DATAHORA_GMT").SetDateTime(a.DataHoraGMT);
    dup.ParamByName("CODIGOALARME").SetInteger(a.CodigoAlarmeEvento);
    SetPositive(dup.ParamByName("CODIGOSETORCUMPRIMENTO"), a.CodigoSetorCumprimento);
    dup.ExecQuery();
    const bool duplicate = !dup.Eof();
    dup.Close();
    return duplicate;
  }
  // States are filled for a whole group, so the next query comes only when the loop reaches an
  // alarm beyond it. Dropped alarms do not disturb this, because Drop moves the states along with
  // the alarms.
  if (duplicates_[i] == DuplicateState::kUnknown) {
    // This alarm and the next ones of the pass, in one statement.
    const std::size_t end = std::min(pass.size(), i + kDuplicateGroup);
    auto& q = *duplicate_group_;
    for (std::size_t k = 0; k < static_cast<std::size_t>(kDuplicateGroup); ++k) {
      // Positions past the end repeat the last alarm. With i = 100 and 120 alarms, k = 0 to 19 ask
      // for alarms 100 to 119, and k = 20 to 49 ask for 119 again.
      const TAvisoNovosAlarmes& b = pass[std::min(i + k, end - 1)];
      q.ParamByName(fmt::format("V{}", k)).SetInteger(b.CodigoVeiculo);
      q.ParamByName(fmt::format("D{}", k)).SetInteger(b.CodigoDispositivo);
      q.ParamByName(fmt::format("G{}", k)).SetDateTime(b.DataHoraGMT);
      q.ParamByName(fmt::format("E{}", k)).SetInteger(b.CodigoAlarmeEvento);
      SetPositive(q.ParamByName(fmt::format("S{}", k)), b.CodigoSetorCumprimento);
    }
    // The statement answers only the positions that have a duplicate, so the whole group is first
    // set to "none".
    for (std::size_t j = i; j < end; ++j) duplicates_[j] = DuplicateState::kNone;
    for (q.ExecQuery(); !q.Eof(); q.Next()) {
      // The answered number is relative to i. Answers for repeated positions fall at or after end
      // and are skipped: in the example above, k = 20 would give 120, outside the vector.
      const std::size_t j = i + static_cast<std::size_t>(q.Fields(0).AsInteger());
      if (j < end) duplicates_[j] = DuplicateState::kStored;
    }
    q.Close();
  }
  return duplicates_[i] == DuplicateState::kStored;
}

// Runs when Store has gathered a full group and once more for the rest before the raw rows are
// deleted. It must come after the inserts, since it writes the codes they returned.
void FirebirdAlarmStore::CopyDynamicRows() {
  for (std::size_t at = 0; at < to_copy_.size(); at += kCopyGroup) {
    const std::size_t end = std::min(to_copy_.size(), at + kCopyGroup);
    // Raw and stored code of a pair must go to the same k, also when the last pair is repeated, as
    // the statement matches them by that number.
    for (std::size_t k = 0; k < static_cast<std::size_t>(kCopyGroup); ++k) {
      const PendingCopy& c = to_copy_[std::min(at + k, end - 1)];
      copy_dynamic_->ParamByName(fmt::format("R{}", k)).SetInteger(c.raw);
      copy_dynamic_->ParamByName(fmt::format("A{}", k)).SetInteger(c.stored);
    }
    copy_dynamic_->ExecQuery();
  }
  to_copy_.clear();
}

// Loads the raw rows of the whole pass with one query, keyed by raw code. It has to run before the
// loop, because Store replaces CodigoAlarmeVeiculo with the stored code.
void FirebirdAlarmStore::ReadRawRows(const std::vector<TAvisoNovosAlarmes>& pass) {
  raw_rows_.clear();
  if (pass.empty()) return;
  // The extreme start values let the first alarm set both limits. For codes 40, 12 and 31 the
  // query asks for 12 to 40. An empty pass has returned already, so a reversed range is never
  // sent.
  int first = std::numeric_limits<int>::max();
  int last = std::numeric_limits<int>::min();
  for (const auto& a : pass) {
    first = std::min(first, a.CodigoAlarmeVeiculo);
    last = std::max(last, a.CodigoAlarmeVeiculo);
  }
  auto& q = *raw_data_;
  q.ParamByName("PRIMEIRO").SetInteger(first);
  q.ParamByName("ULTIMO").SetInteger(last);
  for (q.ExecQuery(); !q.Eof(); q.Next()) {
    RawRow& row = raw_rows_[IntOf(q, "CODIGO")];
    row.status = q.FieldByName("STATUS").AsString();
    // Whether the column was null is kept beside the number, so that Store can write NULL again
    // and not a zero speed.
    row.velocidade_null = q.FieldByName("VELOCIDADE").IsNull();
    row.velocidade = IntOf(q, "VELOCIDADE");
    row.sinal = q.FieldByName("SINALGPS").AsValue();
    row.direcao = q.FieldByName("DIRECAO").AsValue();
    row.mensagem_null = q.FieldByName("MENSAGEM").IsNull();
    row.mensagem = q.FieldByName("MENSAGEM").AsString();
    row.origem = q.FieldByName("ORIGEM").AsString();
    row.evento_null = q.FieldByName("CODIGOEVENTOVEICULO").IsNull();
    row.evento = IntOf(q, "CODIGOEVENTOVEICULO");
  }
  q.Close();
}

// Stores one raw alarm and returns true if an alarm now stands for it. An end event creates no row
// but is matched to its waiting start. On success of an insert, a.CodigoAlarmeVeiculo changes from
// the raw to the stored code; step tells the caller's error message how far the work got.
bool FirebirdAlarmStore::Store(TAvisoNovosAlarmes& a, const AlarmCheck& check, std::string& step) {
  step = fmt::format("CarregarDadosAlarmes : {}", a.CodigoAlarmeVeiculo);
  // Kept apart because the insert overwrites this field, while the information rows still wait
  // under the raw code.
  const int raw = a.CodigoAlarmeVeiculo;
  const auto row = raw_rows_.find(raw);
  if (row == raw_rows_.end()) {
    log_.Adicionar(fmt::format("Não existe VeiculosAlarmesTemp: {}", a.CodigoAlarmeVeiculo));
    // The pairing gets a copy and its result is ignored, so whatever it changes does not reach the
    // alarm in the pass.
    TAvisoNovosAlarmes copy = a;
    pairing_.VerificaEventoConcatenado(copy);
    return false;
  }
  const RawRow& r = row->second;

  bool found = false;
  // A synchroniser without a linked event identifier marks an end event. Here the pairing works on
  // the alarm itself, and the links written further down use the code it then holds.
  if (a.SincronizadorEvento != 0 && a.IdentificadorEventoConcatenado.empty()) {
    log_.Adicionar("Não criar alarme novo - Evento FIM");
    found = pairing_.VerificaEventoConcatenado(a);
  } else {
    step = "Parametrizar cmdCriarAlarmeValido";
    auto& q = *insert_generated_;
    // CODIGOREFERENCIA is bound only under a condition, and columns such as OBSERVACAO and
    // MENSAGEM not at all. Clearing keeps values of the alarm before from being stored with this
    // one.
    q.ClearParams();
    BindAlarmIdentity(q, a);
    q.ParamByName("DATAHORA_GMT").SetDateTime(a.DataHoraGMT);
    q.ParamByName("DATAHORA_ORIGINAL").SetDateTime(a.DataHora_Original);
    SetPositive(q.ParamByName("CODIGOSETORCUMPRIMENTO"), a.CodigoSetorCumprimento);
    q.ParamByName("REGRA_ORIGEM").SetInteger(check.regra_origem);
    step = "Parametrização Pós-Temperatura";
    q.ParamByName("STATUS").SetString(r.status);
    // Status, speed, signal, direction and the origin of the links come from the raw row, not from
    // the alarm object.
    if (r.velocidade_null)
      q.ParamByName("VELOCIDADE").SetNull();
    else
      q.ParamByName("VELOCIDADE").SetInteger(r.velocidade);
    q.ParamByName("SINALGPS").SetValue(r.sinal);
    q.ParamByName("DIRECAO").SetValue(r.direcao);
    q.ParamByName("MOTORISTA").SetString(a.Motorista);
    q.ParamByName("HODOMETRO").SetInteger(a.Hodometro);
    q.ParamByName("HODOMETRO_SOBRA").SetInteger(a.HodometroSobra);
    q.ParamByName("HORIMETRO").SetInteger(a.Horimetro);
    q.ParamByName("SINCRONIZADOR_EVENTO").SetInteger(a.SincronizadorEvento);
    q.ParamByName("EVENTO_SINCRONIZADO").SetString(a.SincronizadorEvento > 0 ? "T" : "F");
    q.ParamByName("CODIGO_OPERACAO").SetInteger(a.CodigoOperacao);
    q.ParamByName("IDENTIFICADOR_DE").SetString(a.IdentificadorEvento);
    q.ParamByName("ALARME_PANICO").SetString(a.AlarmePanico ? "T" : "F");
    // The reference found by the rules is also written back to the alarm, so the mail and the
    // operator's list carry it.
    if (check.codigo_referencia >= 1) {
      a.CodigoReferencia = check.codigo_referencia;
      q.ParamByName("CODIGOREFERENCIA").SetInteger(check.codigo_referencia);
    }
    q.ParamByName("UF").SetString("");
    step = "Executar cmdCriarAlarmeValido";
    // The code comes from the generator in the insert itself.
    q.ExecQuery();
    // From here on the alarm goes by its stored code, which the log, the pairing and the link
    // inserts below rely on. The code is read before the cursor closes.
    a.CodigoAlarmeVeiculo = q.FieldByName("CODIGO").AsInteger();
    q.Close();
    log_.Adicionar(fmt::format(
        "Inserindo -> Veiculo[{}] TipoDispositivo[{}] Operacao[{}] SincronizadorEvento[{}] "
        "EventoConcatenado[{}] Evento[{}] Codigo[{}] DescricaoOperador[{}]",
        a.CodigoVeiculo, a.TipoDispositivo, a.CodigoOperacao, a.SincronizadorEvento,
        a.IdentificadorEventoConcatenado, a.IdentificadorEvento, a.CodigoAlarmeVeiculo,
        a.DescricaoOperador));
    // Only after the insert can a start event join the waiting list, because the later end event
    // must lead to a stored alarm.
    if (a.SincronizadorEvento > 0)
      pairing_.AdicionarEventoListaEsperaConcatenado(a);
    else
      log_.Adicionar("Alarme não sincronizado/concatenado");
    found = true;
  }
  // Reached only by an end event whose start was not found. The caller then neither mails nor
  // reports it, but still deletes its raw row.
  if (!found) {
    log_.Adicionar(
        fmt::format("* * * * * Não encontrou alarme início -> Veículo[{}]; TipoDispositivo[{}] "
                    "AlarmeEvento[{}]; IdentificadorEvento[{}]; Sincronizador[{}]",
                    a.CodigoVeiculo, a.TipoDispositivo, a.CodigoAlarmeEvento, a.IdentificadorEvento,
                    a.SincronizadorEvento));
    return false;
  }
  // For origin "H" the message text holds the history code and is read as a 64-bit number. Text
  // that does not begin with a number throws, and ValidarAlarmes then undoes the whole pass.
  if (!r.mensagem_null && r.origem == "H") {
    step = "cmdInserirRastreamentoHistoricoAlarmes";
    insert_history_link_->ParamByName("CODIGOHISTORICO").SetInt64(std::stoll(r.mensagem));
    insert_history_link_->ParamByName("CODIGOALARMEVEICULO").SetInteger(a.CodigoAlarmeVeiculo);
    insert_history_link_->ExecQuery();
  }
  if (!r.evento_null) {
    step = "cmdInserirVeiculosAlarmesEventos";
    insert_event_link_->ParamByName("CODIGOALARMEVEICULO").SetInteger(a.CodigoAlarmeVeiculo);
    insert_event_link_->ParamByName("CODIGOEVENTOVEICULO").SetInteger(r.evento);
    insert_event_link_->ExecQuery();
  }
  step = fmt::format("Processar Informações Dinamicas = {}", a.CodigoAlarmeVeiculo);
  const auto& infos = a.GetInformacoes_Dinamicas();
  for (int k = 0; k < infos.GetCount(); ++k)
    log_.Adicionar(
        fmt::format("Alarmes {} adicionando Info Adic: {}", a.CodigoAlarmeVeiculo, infos[k]));
  // The information rows were read with the raw alarm; they are copied from where they wait.
  if (infos.GetCount() > 0) {
    // Waiting until 50 pairs are together saves a statement for each alarm. An incomplete group
    // stays in the list for the caller to finish.
    to_copy_.push_back({raw, a.CodigoAlarmeVeiculo});
    if (to_copy_.size() == kCopyGroup) CopyDynamicRows();
  }
  return true;
}

// On return, pass holds only the alarms that were stored and are meant for the operator, under
// their stored codes. Everything in the database is one transaction: on an exception it is all
// undone, pass is emptied and the exception goes on to the caller.
void FirebirdAlarmStore::ValidarAlarmes(std::vector<TAvisoNovosAlarmes>& pass,
                                        AlarmValidation& rules) {
  const std::size_t n = pass.size();
  std::size_t i = 0;
  int refused = 0;
  std::string step = "IniciarTransação";
  const auto started = settings_.clock->SteadyNow();
  // Copies of the stored alarms, including those that leave pass because they are not for the
  // operator. They are mailed only once the commit has succeeded.
  std::vector<TAvisoNovosAlarmes> mail;
  log_.InicioProcedimento(fmt::format("Processando {} Eventos", n));
  const auto closing = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        settings_.clock->SteadyNow() - started)
                        .count();
    // Minutes, seconds and milliseconds are split from one number: 83456 ms gives 01:23.456.
    log_.Adicionar(fmt::format("Gerou {} Alarmes em {:02}:{:02}.{:03}", n - refused, ms / 60000,
                               ms / 1000 % 60, ms % 1000));
    log_.TerminoProcedimento();
  };
  // The states are sized to the pass and the lists emptied, so that nothing collected for another
  // pass is deleted, copied or compared here.
  raw_to_delete_.clear();
  duplicates_.assign(pass.size(), DuplicateState::kUnknown);
  to_copy_.clear();
  stored_keys_.clear();
  rules.BeginPass();
  try {
    Begin();
    step = "CarregarDadosAlarmes";
    ReadRawRows(pass);
    step = "Correr Lista Processada";
    while (!Terminated() && i < pass.size()) {
      TAvisoNovosAlarmes& a = pass[i];
      // Taken before anything else, since Store changes the code in the alarm and Drop makes the
      // reference a unusable, while DeleteRaw needs the raw code after both.
      const int raw = a.CodigoAlarmeVeiculo;
      log_.InicioProcedimento(fmt::format(
          "Validando AlarmeTemp({}) CodigoVeiculo({}) CodigoDispositivo({}) DataHoraGMT({}) "
          "Evento({}) SetorCump({})",
          raw, a.CodigoVeiculo, a.CodigoDispositivo, common::DateTimeToStrSec(a.DataHoraGMT),
          a.CodigoAlarmeEvento, a.CodigoSetorCumprimento));
      // Ends the log section of this alarm on every way out of the loop body: the two continue
      // statements, the normal end and an exception.
      struct Close {
        common::TQuorvelLogger& log;
        ~Close() { log.TerminoProcedimento(); }
      } close{log_};
      step = "qryVerificaAlarmes";
      log_.Adicionar(fmt::format(
          "Processando Alarme: Veículo[{}] TipoDispositivo [{}] CodigoOperacao[{}] Evento[{}] "
          "Concatenado[{}] Sincronizador[{}]",
          a.CodigoVeiculo, a.TipoDispositivo, a.CodigoOperacao, a.IdentificadorEvento,
          a.IdentificadorEventoConcatenado, a.SincronizadorEvento));
      const bool duplicate = Duplicate(pass, i);
      log_.Adicionar(fmt::format("qryVerificaAlarmes.Open - Está Vazia? [{}]", Bool(!duplicate)));
      if (duplicate) {
        log_.Adicionar("Remover alarme da lista processada");
        // A duplicate is already stored, so its raw row has no more use and is deleted without the
        // rules or the pairing being asked.
        Drop(pass, i);
        DeleteRaw(raw);
        continue;
      }
      step = "RegrasAlarmes.ValidarAlarme";
      // Coordinates are integers in millionths of a degree: 12345678 becomes 12.345678. Dividing
      // by a floating-point number keeps the fraction.
      const AlarmCheck check =
          rules.ValidarAlarme(a.CodigoOperacao, a.CodigoAlarmeEvento, a.CodigoVeiculo,
                              a.Latitude / 1000000.0, a.Longitude / 1000000.0, a.DataHora);
      if (!check.valido) {
        log_.Adicionar("ValidarAlarme = False");
        // A refused alarm is still shown to the pairing, as a copy whose changes are thrown away.
        TAvisoNovosAlarmes copy = a;
        pairing_.VerificaEventoConcatenado(copy);
        Drop(pass, i);
        ++refused;
        DeleteRaw(raw);
        continue;
      }
      // An alarm that was not stored is not reported either: a report names a stored alarm.
      const AlarmKey key = KeyOf(a);
      const bool stored = Store(a, check, step);
      if (stored) {
        // The copy must be made before a possible Drop, and after Store so that it holds the
        // stored code.
        mail.push_back(a);
        stored_keys_.push_back(key);
      }
      step = "Finally 1";
      // Only alarms kept for the operator move i forward, so positions 0 to i - 1 are always the
      // finished result. For the others Drop brings the next alarm to position i.
      if (stored && check.enviar_operador) {
        ++i;
      } else {
        Drop(pass, i);
      }
      // Also done when Store returned false: an alarm that could not be stored has been handled
      // and is not fetched again once the pass commits.
      DeleteRaw(raw);
    }
    // What the loop did not reach (the thread is ending) was not stored: its raw rows stay.
    pass.resize(i);
    duplicates_.resize(i);
    // The rest of the copies is written before the raw rows are deleted, and both before the
    // commit, so an alarm and its information become visible together.
    if (!to_copy_.empty()) {
      step = fmt::format("Processar Informações Dinamicas = {}", to_copy_.front().stored);
      CopyDynamicRows();
    }
    step = "Excluindo alarmes da tabela temporária";
    DeleteRawRows();
    step = "CommitarTransação";
    transaction_->Commit();
    // The rules are told of the end only after the commit; if the commit fails, control goes to
    // the handler and RollbackPass is called instead.
    rules.EndPass();
  } catch (const std::exception& e) {
    // Logged first, while pass still has its size for the message.
    log_.AdicionarErroCritico(
        e,
        fmt::format("TProcessarAlarme.ValidarAlarmes1({}) ->  Total={} Atual={}", step, pass.size(),
                    i),
        false);
    raw_to_delete_.clear();
    to_copy_.clear();
    Rollback();
    rules.RollbackPass();
    // Starts stored and ends closed in this pass were undone too: the waiting list is built again
    // from what the database holds.
    if (pairing_bound_) ForgetWaitingList();
    // Every row of the pass was undone: nothing of it is reported or mailed; the raw rows are
    // back and fetched again.
    if (!pass.empty() || !mail.empty())
      log_.Adicionar(
          fmt::format("{} alarmes desfeitos não serão informados; voltam na próxima busca",
                      n - refused),
          false, common::TLogLevel::stWarning);
    // The undone alarms carry codes that no longer exist in the database, so the caller must not
    // find them in its list.
    pass.clear();
    closing();
    throw;
  }
  closing();
  for (const auto& a : mail) Mail(a);
}

}  // namespace quorvel::processes

namespace quorvel::processes {

// Creates an alarm that a rule asked for, with an optional status change of the vehicle. Unlike
// ValidarAlarmes it does not throw on database errors: it rolls back, logs and returns false. True
// only means that nothing failed, as the configuration may ask for no alarm at all.
bool FirebirdAlarmStore::GerarAlarmeValido(const RuleAlarmConfig& config, int regra_origem,
                                           std::vector<TAvisoNovosAlarmes>& lista,
                                           TAvisoNovosAlarmes& a, const RelatedPosition& posicao) {
  std::string step = "Iniciar";
  log_.InicioProcedimento("TControleRegrasAlarmes.GerarAlarmeValido");
  bool ok = true;
  try {
    Begin();
    // Independent of the alarm itself: a configuration may change the status without creating an
    // alarm, and the else branch below then commits this insert.
    if (config.AlterarStatus) {
      step = "AlterarStatusVeiculo";
      auto& q = *insert_status_;
      q.ParamByName("CODIGOALARMEEVENTO").SetInteger(config.Codigo);
      q.ParamByName("CODIGOVEICULO").SetInteger(a.CodigoVeiculo);
      q.ParamByName("CODIGODISPOSITIVO").SetInteger(a.CodigoDispositivo);
      q.ParamByName("CODIGOSTATUS").SetInteger(config.CodigoStatus);
      q.ParamByName("DATAHORA").SetDateTime(a.DataHora);
      q.ParamByName("LATITUDE").SetInteger(a.Latitude);
      q.ParamByName("LONGITUDE").SetInteger(a.Longitude);
      q.ExecQuery();
    }
    if (config.EnviarOperador || config.SalvarRelatorio) {
      step = "Abrir Query";
      // The code is needed beforehand because the information rows and the alarm given to the
      // operator's list use it too.
      next_code_->ExecQuery();
      const int code = next_code_->Fields(0).AsInteger();
      next_code_->Close();
      log_.Adicionar(fmt::format("CodigoAlarmeVeiculo={}", code));
      step = fmt::format(
          "CriarAlarmeValido Parametrizar Evento[{}] Sincronizador[{}] "
          "EventoConcatenado[{}]",
          a.IdentificadorEvento, a.SincronizadorEvento, a.IdentificadorEventoConcatenado);
      auto& q = *insert_;
      q.ClearParams();
      q.ParamByName("CODIGO").SetInteger(code);
      BindAlarmIdentity(q, a);
      q.ParamByName("VELOCIDADE").SetInteger(a.Velocidade);
      // Gives "P" for an alarm the operator must treat, "F" if the operator gets it with automatic
      // treatment, and "R" if it is only saved for the report.
      q.ParamByName("STATUS").SetString(config.EnviarOperador ? (a.TratamentoAutomatico ? "F" : "P")
                                                              : "R");
      q.ParamByName("REGRA_ORIGEM").SetInteger(regra_origem);
      q.ParamByName("CODIGO_OS").SetString(a.CodigoOS);
      SetPositive(q.ParamByName("CODIGOINCONFORMPACMAN"), a.CodigoInconformPacMan);
      if (!a.Motorista.empty()) q.ParamByName("MOTORISTA").SetString(a.Motorista);
      SetPositive(q.ParamByName("HODOMETRO"), a.Hodometro);
      if (a.HodometroSobra > 0)
        q.ParamByName("HODOMETRO_SOBRA").SetInteger(static_cast<int16_t>(a.HodometroSobra));
      SetPositive(q.ParamByName("HORIMETRO"), a.Horimetro);
      // A generated alarm keeps its synchroniser negated, apart from the raw alarms' ones.
      q.ParamByName("SINCRONIZADOR_EVENTO").SetInteger(-a.SincronizadorEvento);
      // Tested on the original number, not the negated one: synchroniser 7 is stored as -7 with
      // "T", and 0 stays 0 with "F".
      q.ParamByName("EVENTO_SINCRONIZADO").SetString(a.SincronizadorEvento > 0 ? "T" : "F");
      q.ParamByName("CODIGO_OPERACAO").SetInteger(a.CodigoOperacao);
      q.ParamByName("IDENTIFICADOR_DE").SetString(a.IdentificadorEvento);
      q.ParamByName("ALARME_PANICO").SetString(a.AlarmePanico ? "T" : "F");
      q.ParamByName("UF").SetString("");
      if (!a.Observacao.empty()) {
        log_.Adicionar("GerarAlarmeValido - Observacao=" + a.Observacao);
        q.ParamByName("OBSERVACAO").SetString(a.Observacao);
      }
      // The delay type is written only together with a sector; without one both columns stay
      // unset.
      if (a.CodigoSetorCumprimento > 0) {
        q.ParamByName("CODIGOSETORCUMPRIMENTO").SetInteger(a.CodigoSetorCumprimento);
        q.ParamByName("TIPOATRASO").SetInteger(a.TipoAtraso);
      }
      // A zero date means that there is no related position. Degrees go back to millionths and the
      // rest is cut off: 12.3456789 becomes 12345678.
      if (posicao.DataHora.Value() > 0) {
        q.ParamByName("EVENTORELACAO_LATITUDE")
            .SetInteger(static_cast<int32_t>(posicao.Lat * 1000000));
        q.ParamByName("EVENTORELACAO_LONGITUDE")
            .SetInteger(static_cast<int32_t>(posicao.Lng * 1000000));
        q.ParamByName("EVENTORELACAO_DATAHORA").SetDateTime(posicao.DataHora);
        q.ParamByName("EVENTORELACAO_OS").SetString(posicao.HTML);
      }
      SetPositive(q.ParamByName("CODIGOREFERENCIA"), a.CodigoReferencia);
      // With a NULL GMT date this row never counts as a duplicate of a raw alarm, because
      // kDuplicate compares that column for equality. AlarmeGravado finds such alarms by their
      // local date.
      q.ParamByName("DATAHORA_GMT").SetNull();
      q.ParamByName("DATAHORA_ORIGINAL").SetNull();
      step = "Executar CriarAlarmeValido";
      q.ExecQuery();
      const auto& infos = a.GetInformacoes_Dinamicas();
      for (int k = 0; k < infos.GetCount(); ++k) {
        // The rows come from the alarm in memory, since a generated alarm has no raw rows to copy
        // from.
        insert_dynamic_->ParamByName("CODIGO_VEICULOS_ALARMES").SetInteger(code);
        insert_dynamic_->ParamByName("INFORMACAO").SetString(infos[k]);
        insert_dynamic_->ExecQuery();
      }
      step = "Commit";
      // The alarm enters the list only after this commit, so the operator is never sent one that
      // was rolled back. A report-only alarm leaves both the list and the caller's code unchanged.
      transaction_->Commit();
      if (config.EnviarOperador) {
        log_.Adicionar("Enviar mensagem para o operador");
        a.CodigoAlarmeVeiculo = code;
        lista.push_back(a);
      }
    } else {
      log_.Adicionar("Não gerou alarmes");
      step = "Commit";
      if (transaction_->InTransaction()) transaction_->Commit();
    }
  } catch (const std::exception& e) {
    Rollback();
    log_.AdicionarErroCritico(e, fmt::format("TControleRegrasAlarmes.GerarAlarmesValido({})", step),
                              false);
    ok = false;
  }
  log_.TerminoProcedimento();
  return ok;
}

}  // namespace quorvel::processes

namespace quorvel::processes {

// Both dates are reset first, so they are empty dates when the function returns false.
bool FirebirdAlarmStore::UltimoHistorico(int dispositivo, platform::TDateTime& local,
                                         platform::TDateTime& gmt) {
  local = gmt = platform::TDateTime();
  Begin();
  last_history_->ParamByName("CODIGODISPOSITIVO").SetInteger(dispositivo);
  last_history_->ExecQuery();
  const bool found = !last_history_->Eof();
  if (found) {
    local = DateOf(*last_history_, "DATAHORA_ULTIMO_HISTORICO");
    gmt = DateOf(*last_history_, "DATAHORA_GMT");
  }
  last_history_->Close();
  // The retaining commit ends the work but keeps the transaction open, so the next Begin has
  // nothing to start.
  transaction_->CommitRetaining();
  return found;
}

// Tells whether an alarm of this configuration is already stored for the vehicle and device at
// exactly this local time.
bool FirebirdAlarmStore::AlarmeGravado(int veiculo, int dispositivo, int config,
                                       platform::TDateTime data_hora) {
  Begin();
  auto& q = *stored_alarm_;
  q.ParamByName("CODIGOVEICULO").SetInteger(veiculo);
  q.ParamByName("CODIGODISPOSITIVO").SetInteger(dispositivo);
  q.ParamByName("CODIGOALARMEEVENTO").SetInteger(config);
  q.ParamByName("DATAHORA").SetDateTime(data_hora);
  q.ExecQuery();
  const bool found = !q.Eof();
  q.Close();
  transaction_->CommitRetaining();
  return found;
}

// Returns the number of rows deleted, or 0 if no attempt removed one; database errors are logged,
// not thrown. The vehicle is used only in the log.
int FirebirdAlarmStore::DeletarBufferProcessos(int codigo, int veiculo) {
  log_.InicioProcedimento(
      fmt::format("DeletarBufferProcessos - ({}): Veículo : {}", codigo, veiculo));
  int64_t deleted = 0;
  // An attempt that deletes nothing is repeated just like one that fails. There are at most five,
  // with a pause of 100 ms between them, so the waiting adds up to at most 400 ms.
  for (int attempt = 1; attempt <= 5 && deleted == 0; ++attempt) {
    try {
      Begin();
      delete_buffer_->ParamByName("CODIGO").SetInteger(codigo);
      delete_buffer_->ExecQuery();
      deleted = delete_buffer_->RowsAffected();
      log_.Adicionar(fmt::format("{}ª tentativa de excluir buffer", attempt));
      transaction_->CommitRetaining();
      log_.Adicionar(fmt::format("{}ª tentativa de excluir buffer - Registros Apagados: {}",
                                 attempt, deleted));
    } catch (const std::exception& e) {
      log_.AdicionarErroCritico(e, fmt::format("DeletarBufferProcessos({})", codigo), false);
      // Ends the failed transaction so that Begin starts a fresh one for the next attempt.
      Rollback();
    }
    if (deleted == 0 && attempt < 5 && settings_.pause)
      settings_.pause(platform::Milliseconds{100});
  }
  if (deleted == 0)
    log_.Adicionar(fmt::format("Registro {} de TABELAS_BUFFER_PROCESSOS não apagado; a limpeza "
                               "diária o remove",
                               codigo),
                   false, common::TLogLevel::stWarning);
  log_.TerminoProcedimento();
  return static_cast<int>(deleted);
}

}  // namespace quorvel::processes

namespace quorvel::processes {

// Periods come in order of their start. Nothing is deleted here, so the same rows are returned
// again until something else removes them.
std::vector<ReprocessingRow> FirebirdAlarmStore::LerReprocessamento() {
  std::vector<ReprocessingRow> rows;
  Begin();
  Query q(database_, transaction_.get(),
          "SELECT CODIGOVEICULO, DATAHORA_INI, DATAHORA_FIM FROM REPROCESSAR_ALARMES ORDER BY "
          "DATAHORA_INI");
  for (q.ExecQuery(); !q.Eof(); q.Next())
    rows.push_back(
        {IntOf(q, "CODIGOVEICULO"), DateOf(q, "DATAHORA_INI"), DateOf(q, "DATAHORA_FIM")});
  q.Close();
  transaction_->Commit();
  return rows;
}

// Reads the periodic positions of one vehicle, oldest first. Both limits belong to the period and
// are compared with the GMT date, so the period's dates have to be in GMT as well.
std::vector<TPontoPeriodico> FirebirdAlarmStore::Periodicos(const ReprocessingRow& periodo) {
  std::vector<TPontoPeriodico> points;
  Begin();
  Query q(database_, transaction_.get(),
          "SELECT CODIGODISPOSITIVO, DATAHORA, DATAHORA_GMT, LATITUDE, LONGITUDE, VELOCIDADE FROM "
          "RASTREAMENTO_PERIODICO WHERE DATAHORA_GMT BETWEEN :DATAHORA_INI AND :DATAHORA_FIM AND "
          "CODIGOVEICULO = :VEICULO ORDER BY DATAHORA_GMT");
  q.ParamByName("DATAHORA_INI").SetDateTime(periodo.DataHoraIni);
  q.ParamByName("DATAHORA_FIM").SetDateTime(periodo.DataHoraFim);
  q.ParamByName("VEICULO").SetInteger(periodo.CodigoVeiculo);
  for (q.ExecQuery(); !q.Eof(); q.Next()) {
    // The reference is valid only until the next emplace_back, which may move the vector; it is
    // not used beyond this turn of the loop.
    TPontoPeriodico& p = points.emplace_back();
    p.CodigoVeiculo = periodo.CodigoVeiculo;
    p.CodigoAVL = IntOf(q, "CODIGODISPOSITIVO");
    p.DataHora = DateOf(q, "DATAHORA");
    p.DataHoraGMT = DateOf(q, "DATAHORA_GMT");
    p.Latitude = IntOf(q, "LATITUDE");
    p.Longitude = IntOf(q, "LONGITUDE");
    p.Velocidade = IntOf(q, "VELOCIDADE");
    p.Tipo = "P";
  }
  q.Close();
  transaction_->Commit();
  return points;
}

}  // namespace quorvel::processes

namespace quorvel::processes {

// Deletes rows inserted strictly before the limit; a row with exactly that time stays, and so does
// one without an insertion date. Errors go to the caller.
int FirebirdAlarmStore::LimparBufferProcessos(platform::TDateTime limite) {
  Begin();
  Query q(
      database_, transaction_.get(),
      "DELETE FROM TABELAS_BUFFER_PROCESSOS WHERE DATAHORA_INSERCAO < :DATAHORA_ULTIMAINSERCAO");
  q.ParamByName("DATAHORA_ULTIMAINSERCAO").SetDateTime(limite);
  q.ExecQuery();
  const auto deleted = q.RowsAffected();
  transaction_->CommitRetaining();
  return static_cast<int>(deleted);
}

}  // namespace quorvel::processes

namespace quorvel::processes {

// Does nothing if synchronised events are off or the settings bring their own pairing. It can be
// called repeatedly: the binding is made once, and the list is read only when it is not built yet,
// as can be the case after an undone pass.
void FirebirdAlarmStore::StartPairing() {
  if (!settings_.synchronised_events || settings_.pairing) return;
  if (!pairing_bound_) {
    Begin();
    SyncEventsBinding binding;
    binding.log = &log_;
    // The pairing works in this store's transaction, so a rollback also undoes what it wrote. The
    // destructor must therefore unbind it before the transaction goes.
    binding.transaction = transaction_.get();
    binding.tem_evento_fim = settings_.end_events;
    binding.clock = settings_.clock;
    binding.terminated = settings_.terminated;
    IniciarlizarControleEventoSincronizado(binding);
    pairing_bound_ = true;
  }
  if (WaitingListBuilt()) return;
  std::string step;
  log_.Adicionar("Procurando Alarmes Concatenados");
  MontarListaEspera(step);
  log_.Adicionar(fmt::format("Encontrados {} alarmes concatenados", TotalEventosConcatenados()));
  if (transaction_->InTransaction()) transaction_->Commit();
}

// Empties the list before it is read again, so that entries from before the reprocessing do not
// remain beside the new ones. Without a binding there is no list to rebuild.
void FirebirdAlarmStore::RebuildPairing() {
  if (!pairing_bound_) return;
  std::string step;
  log_.Adicionar("[Reprocessamento] Limpando lista de eventos concatenados");
  LimparListaEspera();
  log_.Adicionar("[Reprocessamento] Montando lista de Eventos Concatenados");
  MontarListaEspera(step);
  if (transaction_->InTransaction()) transaction_->Commit();
}

void FirebirdAlarmStore::CleanPairing() {
  if (!pairing_bound_) return;
  std::string step;
  VerificarLimpezaConcatenado(step);
}

// Stores all timer alarms or none. They join pass only after the commit, so if this throws, pass
// is as it was before the call.
void FirebirdAlarmStore::StoreTimerAlarms(const std::vector<TAlarmeTimer>& records,
                                          std::vector<TAvisoNovosAlarmes>& pass) {
  std::vector<TAvisoNovosAlarmes> stored;
  std::string step = "IniciarTransação";
  try {
    Begin();
    for (const TAlarmeTimer& record : records) {
      TAvisoNovosAlarmes a = record.Alarme.Get();
      step = "Gerando Codigo do AlarmeVeiculo";
      next_code_->ExecQuery();
      // Replaces whatever code the record carried, so the alarm added to pass is known by its
      // stored code.
      a.CodigoAlarmeVeiculo = next_code_->Fields(0).AsInteger();
      next_code_->Close();
      step = "Preparando cmdCriarAlarmeValido";
      auto& q = *insert_;
      q.ClearParams();
      q.ParamByName("CODIGO").SetInteger(a.CodigoAlarmeVeiculo);
      BindAlarmIdentity(q, a);
      q.ParamByName("DATAHORA_ORIGINAL").SetDateTime(a.DataHora_Original);
      // As with the alarms of GerarAlarmeValido, no GMT date is stored, which keeps these rows out
      // of the duplicate check for raw alarms.
      q.ParamByName("DATAHORA_GMT").SetNull();
      q.ParamByName("VELOCIDADE").SetInteger(a.Velocidade);
      // Taken from the timer record as it stands, not worked out from a configuration as in
      // GerarAlarmeValido.
      q.ParamByName("STATUS").SetString(a.Status);
      q.ParamByName("REGRA_ORIGEM").SetInteger(5);
      q.ParamByName("CODIGO_OS").SetString(a.CodigoOS);
      SetPositive(q.ParamByName("CODIGOINCONFORMPACMAN"), a.CodigoInconformPacMan);
      if (!a.Motorista.empty()) q.ParamByName("MOTORISTA").SetString(a.Motorista);
      SetPositive(q.ParamByName("HODOMETRO"), a.Hodometro);
      SetPositive(q.ParamByName("HODOMETRO_SOBRA"), a.HodometroSobra);
      SetPositive(q.ParamByName("HORIMETRO"), a.Horimetro);
      q.ParamByName("SINCRONIZADOR_EVENTO").SetInteger(-a.SincronizadorEvento);
      q.ParamByName("EVENTO_SINCRONIZADO").SetString(a.SincronizadorEvento > 0 ? "T" : "F");
      q.ParamByName("CODIGO_OPERACAO").SetInteger(a.CodigoOperacao);
      q.ParamByName("IDENTIFICADOR_DE").SetString(a.IdentificadorEvento);
      q.ParamByName("ALARME_PANICO").SetString(a.AlarmePanico ? "T" : "F");
      if (!a.Observacao.empty()) q.ParamByName("OBSERVACAO").SetString(a.Observacao);
      if (a.CodigoSetorCumprimento > 0) {
        q.ParamByName("CODIGOSETORCUMPRIMENTO").SetInteger(a.CodigoSetorCumprimento);
        q.ParamByName("TIPOATRASO").SetInteger(a.TipoAtraso);
      }
      step = "cmdCriarAlarmeValido.Execute";
      q.ExecQuery();
      stored.push_back(std::move(a));
    }
    step = "CommitarTransação - AlarmesTimer";
    transaction_->Commit();
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, fmt::format("TProcessarAlarme.GerarAlarmesTimer({})", step),
                              false);
    Rollback();
    // Passed on after the rollback, so the caller learns that no timer alarm was stored.
    throw;
  }
  for (auto& a : stored) pass.push_back(std::move(a));
}

}  // namespace quorvel::processes
