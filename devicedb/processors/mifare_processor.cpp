/*
 * Works off what has been queued for MiFare readers: event packets are stored, badge checks are
 * answered with commands, firmware versions are upserted, and changed driver badges are gathered
 * into numbered batches per company. Processar is the hub that drains the input lists and calls
 * the other steps. They share one transaction_, so a step that opens it has to see it committed or
 * rolled back before the next one begins. Integration writes the batches that CheckReader later
 * compares with the batch a reader reports. The vehicles_ cache links a serial number to its
 * vehicle, unit and company, and StorePacket updates its last-packet fields.
 */
#include "devicedb/processors/mifare_processor.h"
#include "devicedb/processors/processor_text.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/commands/command_texts.h"

namespace quorvel::devicedb {

namespace {

using common::TLogLevel;
using contracts::Tarnwell_Intf::Lista_AlarmesV2;

// One row per reader link; the vehicle's company receives the badges.
const char* const kSqlVehicles =
    "SELECT DISTINCT VD.CODIGODISPOSITIVO AS CODIGO_ACESSORIO, VD.CODIGOVEICULO,"
    " VD.CODIGOAVLS, DA.NUMERO_SERIE, DIM.ULTIMO_PACOTE_MIFARE AS ULTIMO_PACOTE,"
    " DIM.DATAHORA_ULTIMO_PACOTE_MIFARE AS MAIOR_DATA, V.PLACA, V.CODIGO_GRUPO_CG,"
    " TD.IDENTIFICADOR, TD.CODIGO AS CODIGOTIPODISPOSITIVO, COALESCE(VCC.CRC, 0) AS CRC,"
    " V.CODIGOEMPRESA, CAST(NULL AS CHAR(1)) AS HODOMETROCALIBRADO,"
    " CAST(NULL AS DOUBLE PRECISION) AS FATORCALIBRAGEM, CAST(NULL AS BIGINT) AS HODOMETRO,"
    " CAST(NULL AS BIGINT) AS PULSOS_ACUMULADOS"
    " FROM VEICULOS_DISPOSITIVOS VD"
    " JOIN DISPOSITIVOS DR ON DR.CODIGO = VD.CODIGODISPOSITIVO AND DR.APAGADO = 'F'"
    " JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = DR.CODIGOTIPODISPOSITIVO"
    "  AND TD.IDENTIFICADOR = '31' AND TD.CODIGOTECNOLOGIA = 1"
    " JOIN DISPOSITIVOS DA ON DA.CODIGO = VD.CODIGOAVLS AND DA.APAGADO = 'F'"
    " JOIN VEICULOS V ON V.CODIGO = VD.CODIGOVEICULO AND V.APAGADO = 'F'"
    " JOIN DISPOSITIVOS_INFO_MIFARE DIM ON DIM.CODIGODISPOSITIVO = VD.CODIGOAVLS"
    " LEFT JOIN VEICULOS_CG_CRC VCC ON VCC.CODIGO_VEICULO = V.CODIGO"
    "  AND VCC.DISPOSITIVO_IDENTIFICADOR = '31'"
    " WHERE VD.REMOVIDO = 'F'";

// The identifier "31" has to agree with the '31' in the SQL texts and in SendBadgeCommand. The
// vehicle query, the command definition and the pending check filter on it, so changing it in one
// place alone would make them miss each other's rows.
const AccessoryKind kMifare{"TProcessarMifare", "Mifare",     "31",  "DISPOSITIVOS_MIFARE",
                            "CRC_Mifare",       kSqlVehicles, false, true};

// The latest change of each badge after the reader's batch, of the reader's company only.
const char* const kSqlChanges =
    "SELECT TVR.VALOR_STRING AS CRACHA, MM.TIPO FROM MIFARE_MOTORISTAS MM"
    " JOIN TAB_VERT_REPOSITORIO TVR ON TVR.CODIGO = MM.CODIGO_TAB_VERT_REP"
    " WHERE TVR.VALOR_STRING IS NOT NULL AND MM.CODIGO = (SELECT MAX(M2.CODIGO)"
    "  FROM MIFARE_MOTORISTAS M2 JOIN MIFARE_CONTROLE C2 ON C2.CODIGO = M2.CODIGO_CONTROLE"
    "  WHERE M2.CODIGO_TAB_VERT_REP = MM.CODIGO_TAB_VERT_REP AND C2.LOTE > :LOTE"
    "  AND C2.CODIGO_EMPRESA = :EMPRESA)"
    " ORDER BY TVR.VALOR_STRING";

// Every live badge of the company, with the company's batch.
const char* const kSqlFullList =
    "SELECT E.LOTE_MIFARE AS MAIORLOTE, B.VALOR_STRING AS CRACHA FROM EMPRESAS E"
    " JOIN TAB_VERT_REPOSITORIO B ON B.CODIGO_CAMPO = E.CODIGO_TABVERTICAL_MOT_CRACHA"
    " JOIN TAB_VERT_REPOSITORIO A ON A.CODIGO_CAMPO = E.CODIGO_TABVERTICAL_MOT_APAGADO"
    "  AND A.CODIGO_GRUPO = B.CODIGO_GRUPO AND A.VALOR_STRING = 'F'"
    " WHERE E.CODIGO = :EMPRESA AND B.VALOR_STRING IS NOT NULL AND B.VALOR_STRING <> ''";

// Yields one row for each active parameter of the command, in POSICAO order, with the description
// and timeout repeated on each. The parameter table is inner-joined, so a command without active
// parameters gives no row, and its description and timeout are then not found either.
const char* const kSqlDefinition =
    "SELECT DC.DESCRICAO, DC.TIMEOUT_RECONEXAO, P.ESCALA, P.ARREDONDAMENTO, P.TAMANHOBYTES,"
    " P.TIPO_CAMPO, P.VALORFIXO FROM DISPOSITIVOS_COMANDOS DC"
    " JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = DC.CODIGOTIPODISPOSITIVO"
    "  AND TD.CODIGOTECNOLOGIA = 1 AND TD.IDENTIFICADOR = '31'"
    " JOIN DISPOSITIVOS_COMANDOS_PARAM P ON P.CODIGODISPOSITIVOCOMANDO = DC.CODIGO"
    "  AND P.APAGADO = 'F' AND P.INATIVO = 'F'"
    " WHERE DC.APAGADO = 'F' AND DC.IDENTIFICADOR = :COMANDO ORDER BY P.POSICAO";

// A command of the same kind still waiting for this reader's unit, asked for since yesterday.
const char* const kSqlPending =
    "SELECT FIRST 1 CODIGO FROM COMANDOS_DISPOSITIVOS WHERE STATUS IN ('P', 'C', 'E')"
    " AND CODIGODISPOSITIVO = :CODIGODISPOSITIVO AND IDENTIFICADOR_DISPOSITIVO = '31'"
    " AND IDENTIFICADOR_TECNOLOGIA = '10' AND IDENTIFICADOR_COMANDO = :COMANDO"
    " AND DATAHORA_PEDIDO >= CURRENT_DATE - 1";

}  // namespace

// The base class is built before the members, so it is given services as it stands and only
// mifare_services_ takes it by move. Moving it in the first line could leave the member without
// its device_command. Clock() can be used for next_integration_ for the same reason: the base
// already exists. Starting at the current time makes the first integration due once the clock has
// passed it.
TProcessarMifare::TProcessarMifare(WorkerEnvironment environment, MifareServices services)
    : AccessoryProcessor(std::move(environment), kMifare, services),
      mifare_services_(std::move(services)),
      next_integration_(platform::TDateTime::FromLocal(Clock().Now())) {}

// The worker calls overrides of this class and reads checks_ and mifare_services_, so it is told
// to stop and joined here, while they still exist. Left to the base destructor, the thread could
// run on after these members were destroyed.
TProcessarMifare::~TProcessarMifare() {
  Finalizar();
  Join();
}

// Two operations are treated specially. InserirAlarme is renamed so that the base class receives
// it as InserirEventos, and a badge check is reduced to its serial number and batch and queued in
// this class. Other items go to the base class unchanged.
void TProcessarMifare::AddRequestItem(RequestItem item) {
  if (item.operation == "InserirAlarme") {
    item.operation = "InserirEventos";
  } else if (item.operation == "VerificarListaMotoristas") {
    VerificarListaMotoristas(item.Text("NumeroSerie"), item.Integer("Lote"));
    return;
  }
  AccessoryProcessor::AddRequestItem(std::move(item));
}

// Does no database work: it queues the reader's serial number with the batch it holds, and
// Processar picks the entry up. The entry is added before the signal so that a pass started by the
// signal finds it.
void TProcessarMifare::VerificarListaMotoristas(const std::string& NumeroSerie, int64_t Lote) {
  checks_.Add({NumeroSerie, Lote});
  Sinalizar();
}

// The order matters. Vehicles are reloaded first because later steps look serial numbers up in
// vehicles_. Integration runs ahead of the badge checks, so a check drained in the same pass is
// compared with the batches just committed.
void TProcessarMifare::Processar() {
  if (reload_.Take()) {
    try {
      CarregarVeiculos();
    } catch (const std::exception& e) {
      // What was read stays; the queued work waits for the next cycle.
      LogFailure(e, "Processar");
      CountPass();
      return;
    }
  }
  if (platform::TDateTime::FromLocal(Clock().Now()) > next_integration_)
    ExecutarIntegrarMotoristas();
  if (!packets_.Empty()) {
    auto packets = packets_.Drain();
    ExecutarEventos(packets);
  }
  if (!checks_.Empty()) ExecutarEnvioMotorista(checks_.Drain());
  if (!firmware_.Empty()) ExecutarAtualizacaoVersaoFirmware(firmware_.Drain());
  if (!crc_.Empty()) ExecutarEnvioCG(crc_.Drain());
  CountPass();
}

// Turns pending badge changes into one numbered batch per company. A status row whose text is not
// 'T' marks a change; that text is kept as TIPO in MIFARE_MOTORISTAS and the row is then set to
// 'T', which takes it out of the next search. The control row, the change rows, the released
// status rows and the new LOTE_MIFARE are committed together, so a failure leaves the company's
// changes pending and its batch number unused.
void TProcessarMifare::ExecutarIntegrarMotoristas() {
  constexpr const char* kPrefix = "TProcessarMifare.ExecutarIntegrarMotoristas - ";
  std::string step = "Buscar empresas";
  try {
    AbrirTransacao(*transaction_);
    std::vector<std::pair<int32_t, int32_t>> companies;     // code, new batch
    std::map<int32_t, std::pair<int32_t, int32_t>> fields;  // code -> status, badge fields
    {
      std::unique_ptr<fb::DataSet> query;
      SetParametrosConsulta(query, *transaction_,
                            "SELECT E.CODIGO, COALESCE(E.LOTE_MIFARE, 0) AS LOTE_MIFARE,"
                            " E.CODIGO_TABVERTICAL_MOT_STATUS, E.CODIGO_TABVERTICAL_MOT_CRACHA"
                            " FROM EMPRESAS E WHERE E.CODIGO_TABVERTICAL_MOT_APAGADO IS NOT NULL"
                            " AND E.CODIGO_TABVERTICAL_MOT_STATUS IS NOT NULL"
                            " AND E.CODIGO_TABVERTICAL_MOT_CRACHA IS NOT NULL");
      query->Open();
      for (; !query->Eof(); query->Next()) {
        const int32_t code = query->FieldByName("CODIGO").AsInteger();
        // A company at batch 7 prepares batch 8, and one with a NULL batch starts at 1 because
        // COALESCE turns it into 0. The number is written back only when the company has changes,
        // so runs that find nothing use up no batches.
        companies.emplace_back(code, query->FieldByName("LOTE_MIFARE").AsInteger() + 1);
        fields[code] = {query->FieldByName("CODIGO_TABVERTICAL_MOT_STATUS").AsInteger(),
                        query->FieldByName("CODIGO_TABVERTICAL_MOT_CRACHA").AsInteger()};
      }
      query->Close();
    }
    // The company list is only read, so this transaction is dropped and each company gets its own
    // below. Companies committed before a failure stay integrated; the failure ends the loop, and
    // those after it wait for a later run.
    common::ReverterTransacao(transaction_.get());
    if (companies.empty())
      LogDebug("{}Nenhuma empresa habilitada para o processo!", kPrefix);
    else
      LogDebug("{}Nº de Empresas habilitadas: {}", kPrefix, companies.size());
    for (const auto& [company, batch] : companies) {
      LogDebug("{}Lote[{}] para a empresa: {}", kPrefix, batch, company);
      step = fmt::format("Empresa {}", company);
      AbrirTransacao(*transaction_);
      struct Change {
        int32_t badge_row, status_row;
        std::string status;
      };
      std::vector<Change> changes;
      {
        std::unique_ptr<fb::DataSet> query;
        // Badge and status are separate rows of one table, tied by CODIGO_GRUPO, and the company's
        // two field codes tell them apart. Both row codes are kept: the badge row goes into the
        // change record, the status row is the one released. A NULL status is not picked up,
        // because NULL <> 'T' is not true in SQL.
        SetParametrosConsulta(
            query, *transaction_,
            "SELECT TVR_M.CODIGO AS IDCAMPO_MOTORISTA, TVR.CODIGO AS IDCAMPO_STATUS,"
            " TVR.VALOR_STRING AS STATUS FROM TAB_VERT_REPOSITORIO TVR"
            " JOIN TAB_VERT_REPOSITORIO TVR_M ON TVR_M.CODIGO_GRUPO = TVR.CODIGO_GRUPO"
            "  AND TVR_M.CODIGO_CAMPO = :CAMPO_CRACHA"
            " WHERE TVR.CODIGO_CAMPO = :CAMPO_STATUS AND TVR.VALOR_STRING <> 'T'"
            " ORDER BY TVR.CODIGO");
        query->ParamByName("CAMPO_CRACHA").SetInteger(fields[company].second);
        query->ParamByName("CAMPO_STATUS").SetInteger(fields[company].first);
        query->Open();
        for (; !query->Eof(); query->Next())
          changes.push_back({query->FieldByName("IDCAMPO_MOTORISTA").AsInteger(),
                             query->FieldByName("IDCAMPO_STATUS").AsInteger(),
                             TextOrEmpty(query->FieldByName("STATUS"))});
        query->Close();
      }
      if (changes.empty()) {
        common::ReverterTransacao(transaction_.get());
        LogDebug("{}Não foram encontradas alterações pendentes! Empresa: {}", kPrefix, company);
        continue;
      }
      std::unique_ptr<fb::DataSet> key;
      // The control code is drawn before the insert because each change row refers to it. A
      // Firebird generator is not set back by a rollback, so a failed run leaves a gap in the
      // codes.
      SetParametrosConsulta(key, *transaction_,
                            "SELECT GEN_ID(GEN_MIFARE_CONTROLE, 1) AS CODIGO FROM RDB$DATABASE");
      key->Open();
      const int32_t control = key->FieldByName("CODIGO").AsInteger();
      key->Close();
      step = "Criando lote de integração";
      std::unique_ptr<fb::Query> batch_row, change_row, release, company_batch;
      SetParametrosConsulta(batch_row, *transaction_,
                            "INSERT INTO MIFARE_CONTROLE (CODIGO, LOTE, CODIGO_EMPRESA)"
                            " VALUES (:CODIGO, :LOTE, :CODIGO_EMPRESA)");
      batch_row->ParamByName("CODIGO").SetInteger(control);
      batch_row->ParamByName("LOTE").SetInteger(batch);
      batch_row->ParamByName("CODIGO_EMPRESA").SetInteger(company);
      batch_row->ExecQuery();
      LogDebug("{}qryBuscarMotoristasMifare.RecordCount [{}]", kPrefix, changes.size());
      SetParametrosConsulta(change_row, *transaction_,
                            "INSERT INTO MIFARE_MOTORISTAS (CODIGO_CONTROLE, CODIGO_TAB_VERT_REP,"
                            " TIPO) VALUES (:CODIGO_CONTROLE, :CODIGO_TAB_VERT_REP, :TIPO)");
      SetParametrosConsulta(
          release, *transaction_,
          "UPDATE TAB_VERT_REPOSITORIO SET VALOR_STRING = 'T' WHERE CODIGO = :CODIGO");
      // The two statements are prepared once and run again for each change, with their parameters
      // cleared and set afresh. The step text carries the status row's code, so the log names the
      // row at which a failure happened.
      for (const Change& change : changes) {
        step = "Salvando integrando item alterado";
        change_row->ClearParams();
        change_row->ParamByName("CODIGO_CONTROLE").SetInteger(control);
        change_row->ParamByName("CODIGO_TAB_VERT_REP").SetInteger(change.badge_row);
        change_row->ParamByName("TIPO").SetString(change.status);
        change_row->ExecQuery();
        step = fmt::format("Liberando regsitro tabela vertical [{}]", change.status_row);
        release->ClearParams();
        release->ParamByName("CODIGO").SetInteger(change.status_row);
        release->ExecQuery();
      }
      step = "Atualizando número de lote da empresa";
      // CheckReader takes LOTE_MIFARE as the company's current batch. Writing it in the same
      // transaction as the change rows keeps a batch number from becoming visible without its
      // changes.
      SetParametrosConsulta(company_batch, *transaction_,
                            "UPDATE EMPRESAS SET LOTE_MIFARE = :LOTE WHERE CODIGO = :CODIGO");
      company_batch->ParamByName("LOTE").SetInteger(batch);
      company_batch->ParamByName("CODIGO").SetInteger(company);
      company_batch->ExecQuery();
      transaction_->Commit();
      LogDebug("{}Lote incluído com sucesso!!!", kPrefix);
    }
    next_integration_ = platform::TDateTime::FromLocal(Clock().Now());
  } catch (const std::exception& e) {
    LogFailure(e, "ExecutarIntegrarMotoristas." + step);
  }
  // After a failure this undoes the partial batch of the company that was being worked on; the
  // companies before it are already committed.
  common::ReverterTransacao(transaction_.get());
  LogDebug("{}Próxima verificação de integração: {}", kPrefix, next_integration_.Value());
}

// Answers each check by itself: an exception is logged with the serial number and the next reader
// still gets its turn. CheckReader never ends its own transaction, so the rollback after the try
// block does it, on success and failure alike. Commands leave through the device_command callback
// and not through this transaction, so the rollback does not call them back.
void TProcessarMifare::ExecutarEnvioMotorista(std::vector<BadgeCheck> checks) {
  LogDebug("ExecutarEnvioMotorista [N/I] - Copiar Lista: {}", checks.size());
  for (const BadgeCheck& check : checks) {
    const auto vehicle = vehicles_.CopyOf(check.NumeroSerie);
    if (!vehicle) {
      Log().AdicionarFmt(false, TLogLevel::stWarning,
                         "Veículo sem dispositivo[{}] Mifare vinculado", check.NumeroSerie);
      continue;
    }
    try {
      CheckReader(check, *vehicle);
    } catch (const std::exception& e) {
      LogFailure(e, fmt::format("ExecutarEnvioMotorista [{}]", check.NumeroSerie));
    }
    // The check writes nothing.
    common::ReverterTransacao(transaction_.get());
  }
  LogDebug("ExecutarEnvioMotorista [N/I] - Finally");
}

// Finds out what a reader lacks by comparing the batch it reports with the company's. It reads the
// changes after that batch and the company's full list, lets ChooseBadgeCommand decide between
// nothing, the changes and the full list, and sends the result unless the same command is pending.
// Both queries run before the choice, because the change count comes from the first and the
// company's batch from the second.
void TProcessarMifare::CheckReader(const BadgeCheck& check, const TVeiculoBaixaHistorico& vehicle) {
  const std::string& serial = vehicle.NumeroSerie;
  // atoi gives 0 for an empty or non-numeric text instead of throwing, and the queries then search
  // for company 0.
  const int32_t company = std::atoi(vehicle.Empresa.c_str());
  AbrirTransacao(*transaction_);
  LogDebug("ExecutarEnvioMotorista [{}] - Último lote no dispositivo[{}]: {}", serial, serial,
           check.Lote);
  std::vector<BadgeRow> changes;
  {
    std::unique_ptr<fb::DataSet> query;
    // Only the newest record of a badge after the reader's batch is returned. For a reader at
    // batch 5, a badge changed in batches 6 and 7 yields one row, the one with the highest CODIGO,
    // while a badge last changed in batch 5 yields none because LOTE must be greater.
    SetParametrosConsulta(query, *transaction_, kSqlChanges);
    query->ParamByName("LOTE").SetInt64(check.Lote);
    query->ParamByName("EMPRESA").SetInteger(company);
    LogDebug("ExecutarEnvioMotorista [{}] - Parametrizar qryBuscaListaMotoristas: {}", serial,
             company);
    query->Open();
    for (; !query->Eof(); query->Next())
      changes.push_back(
          {query->FieldByName("CRACHA").AsString(), TextOrEmpty(query->FieldByName("TIPO"))});
    query->Close();
  }
  int64_t company_batch = 0;
  std::vector<std::pair<uint64_t, BadgeRow>> full;
  std::vector<std::string> unfit;
  {
    std::unique_ptr<fb::DataSet> query;
    SetParametrosConsulta(query, *transaction_, kSqlFullList);
    query->ParamByName("EMPRESA").SetInteger(company);
    query->Open();
    for (; !query->Eof(); query->Next()) {
      // The batch belongs to the company and is repeated on each badge row, so overwriting it
      // changes nothing after the first row. It stays 0 when no row comes back.
      company_batch =
          query->FieldByName("MAIORLOTE").IsNull() ? 0 : query->FieldByName("MAIORLOTE").AsInt64();
      const std::string badge = query->FieldByName("CRACHA").AsString();
      // The hex text becomes a number so that the list can be sorted by value: hex 0A gives 10 and
      // comes before hex 10, which gives 16. The row keeps the badge text as stored and gets the
      // type "I", since this query supplies no change type. Badges without a hex form are set
      // aside and logged after the query is closed.
      if (auto hex = BadgeHex(badge))
        full.emplace_back(std::stoull(*hex, nullptr, 16), BadgeRow{badge, "I"});
      else
        unfit.push_back(badge);
    }
    query->Close();
  }
  for (const std::string& badge : unfit)
    Log().AdicionarFmt(false, TLogLevel::stWarning,
                       "[{}] Crachá '{}' da empresa {} não cabe em 4 bytes: fora da lista", serial,
                       badge, company);
  // Sorting before the cut makes the selection repeatable. A company above kMaxReaderBadges gets
  // its lowest badge numbers on each full list; without the sort, the drivers left out would
  // depend on the order in which the database returned the rows.
  std::sort(full.begin(), full.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  if (full.size() > static_cast<std::size_t>(kMaxReaderBadges)) {
    Log().AdicionarFmt(false, TLogLevel::stWarning,
                       "[{}] Empresa {} tem {} crachás: somente os {} primeiros são enviados",
                       serial, company, full.size(), kMaxReaderBadges);
    full.resize(kMaxReaderBadges);
  }
  LogDebug("ExecutarEnvioMotorista [{}] - Atualizações de motorista após lote {}: {}", serial,
           check.Lote, changes.size());
  const BadgeCommand choice =
      ChooseBadgeCommand(static_cast<int>(changes.size()), check.Lote, company_batch);
  if (choice == BadgeCommand::None) {
    LogDebug("ExecutarEnvioMotorista [{}] - Dispositivo já atualizado!", serial);
    return;
  }
  const std::string command = choice == BadgeCommand::Full ? "257" : "258";
  LogDebug("ExecutarEnvioMotorista [{}] - Identificador do comando[{}]", serial, command);
  const Definition definition = CommandDefinition(command);
  BadgeParameters badges;
  if (choice == BadgeCommand::Full) {
    std::vector<BadgeRow> rows;
    rows.reserve(full.size());
    for (auto& entry : full) rows.push_back(entry.second);
    badges = FullListParameters(rows);
  } else {
    badges = ChangesParameters(changes, company_batch);
  }
  for (const std::string& badge : badges.skipped)
    Log().AdicionarFmt(false, TLogLevel::stWarning,
                       "[{}] Crachá '{}' não cabe em 4 bytes: fora da lista", serial, badge);
  if (badges.parameters.empty()) {
    LogDebug("ExecutarEnvioMotorista [{}] - Não encontrados os parâmetros de motoristas!", serial);
    return;
  }
  // A reader that has not yet taken its list can report the old batch again, and the same command
  // would be chosen each time. A pending one stops the repetition. Only the same number counts, so
  // a waiting "258" does not hold back a "257".
  if (CommandPending(vehicle, command)) {
    Log().AdicionarFmt(false, TLogLevel::stWarning,
                       "[{}] Já existe um comando[{}] pendente para o dispositivo!", serial,
                       command);
    return;
  }
  LogDebug(
      "ExecutarEnvioMotorista [{}] - Enviando comando com motoristas: Lista de motoristas [{}]",
      serial, badges.badge_text);
  SendBadgeCommand(vehicle, command, definition, badges.parameters);
  // Only a full list is followed by a checksum. It is computed from badge_text, which belongs to
  // the list just sent, and goes out after that list with the company's batch. The pending test
  // above looks at the list command, not at "259".
  if (choice == BadgeCommand::Full) {
    LogDebug("ExecutarEnvioMotorista [{}] - Enviando comando de CheckSum", serial);
    SendBadgeCommand(vehicle, "259", CommandDefinition("259"),
                     ChecksumParameters(BadgeChecksum(badges.badge_text), company_batch));
  }
}

// Relies on the transaction opened by CheckReader. The parameter rows are collected in order and
// turned into the definition text, with a NULL size counted as 0. When the query finds nothing,
// description and timeout stay empty, and SendBadgeCommand then sets no timeout.
TProcessarMifare::Definition TProcessarMifare::CommandDefinition(const std::string& command) {
  Definition definition;
  std::unique_ptr<fb::DataSet> query;
  SetParametrosConsulta(query, *transaction_, kSqlDefinition);
  query->ParamByName("COMANDO").SetString(command);
  query->Open();
  std::vector<CommandParameterRow> rows;
  for (; !query->Eof(); query->Next()) {
    definition.descricao = TextOrEmpty(query->FieldByName("DESCRICAO"));
    definition.timeout = TextOrEmpty(query->FieldByName("TIMEOUT_RECONEXAO"));
    auto bytes = query->FieldByName("TAMANHOBYTES");
    rows.push_back({TextOrEmpty(query->FieldByName("ESCALA")),
                    TextOrEmpty(query->FieldByName("ARREDONDAMENTO")),
                    bytes.IsNull() ? 0 : bytes.AsInteger(),
                    TextOrEmpty(query->FieldByName("TIPO_CAMPO")),
                    TextOrEmpty(query->FieldByName("VALORFIXO"))});
  }
  query->Close();
  definition.text = CommandDefinitionText(rows);
  return definition;
}

// Only the existence of a row matters, so the query stops at the first. The time limit is midnight
// at the start of yesterday: a check on the 10th at 15:00 still sees a command asked for on the
// 9th at 00:30, but not one from the 8th at 23:50. An old command that never finished therefore
// stops blocking new ones.
bool TProcessarMifare::CommandPending(const TVeiculoBaixaHistorico& vehicle,
                                      const std::string& command) {
  std::unique_ptr<fb::DataSet> query;
  SetParametrosConsulta(query, *transaction_, kSqlPending);
  query->ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle.CodigoDispositivo);
  query->ParamByName("COMANDO").SetString(command);
  query->Open();
  const bool pending = !query->Eof();
  query->Close();
  return pending;
}

// The device code, "31", "10", the command number and the status "P" are values that kSqlPending
// filters on, so both places have to change together or later checks would not recognise the
// command as pending. A failed hand-over is logged and not reported to the caller, and nothing
// here tries it again.
void TProcessarMifare::SendBadgeCommand(const TVeiculoBaixaHistorico& vehicle,
                                        const std::string& command, const Definition& definition,
                                        const std::string& parameters) {
  MifareServices::TComandoDispositivo out;
  out.Codigo = 0;
  out.CodigoAVL = vehicle.CodigoDispositivo;
  out.CodigoDispositivo = vehicle.CodigoDispositivo;
  out.CodigoUsuario = 100;
  out.Descricao = definition.descricao;
  if (!definition.timeout.empty()) out.DataHoraTimeOut = ParseTimeOfDay(definition.timeout);
  out.IdentificadorComando = command;
  out.IdentificadorDispositivo = "31";
  out.IdentificadorTecnologia = "10";
  out.InformacaoAdicional = parameters;
  out.NumeroSerie = vehicle.NumeroSerie;
  out.Parametros = definition.text;
  out.RespostaComando = "DIN";
  out.Status = "P";
  // The function object is tested first because calling an empty std::function throws.
  if (!mifare_services_.device_command || !mifare_services_.device_command(out))
    Log().AdicionarFmt(false, TLogLevel::stError,
                       "[{}] Comando {} não enviado: envio para DBClient parado",
                       vehicle.NumeroSerie, command);
}

// The reports share one transaction and are kept or lost together: if one fails, those before it
// are rolled back too, and the log gives the number lost. MATCHING makes NUMERO_SERIE and SERIAL
// the key, so a pair reported first with version 1 and then with version 2 ends as one row with
// version 2. Trimming keeps a stray leading blank from creating a second row.
void TProcessarMifare::ExecutarAtualizacaoVersaoFirmware(std::vector<TRFID> reports) {
  LogDebug("Processando atualização de firmware(ExecutarComando)");
  try {
    AbrirTransacao(*transaction_);
    std::unique_ptr<fb::Query> upsert;
    SetParametrosConsulta(
        upsert, *transaction_,
        "UPDATE OR INSERT INTO DISPOSITIVOS_MIFARE (NUMERO_SERIE, VERSAO, SERIAL)"
        " VALUES (:NUMERO_SERIE, :VERSAO, :SERIAL) MATCHING (NUMERO_SERIE, SERIAL)");
    for (const TRFID& report : reports) {
      LogDebug("Inserindo/Atualizando informação de firmware Mifare[{}] - {}", report.NumeroSerie,
               report.Versao);
      upsert->ClearParams();
      upsert->ParamByName("NUMERO_SERIE").SetString(Trim(report.NumeroSerie));
      upsert->ParamByName("VERSAO").SetString(Trim(report.Versao));
      upsert->ParamByName("SERIAL").SetString(Trim(report.Serial));
      upsert->ExecQuery();
    }
    transaction_->Commit();
  } catch (const std::exception& e) {
    LogFailure(e, "ExecutarComando");
    common::ReverterTransacao(transaction_.get());
    Log().AdicionarFmt(false, TLogLevel::stError, "{} relatos de firmware Mifare perdidos",
                       reports.size());
  }
}

// Treats each packet on its own, so one that fails is rolled back and reported through
// PacketFailed while the next goes on. A packet is stored only if its serial number is in the
// cache, it has events and PacketAccepted lets it through.
void TProcessarMifare::ExecutarEventos(std::vector<TEventosRecebidosV2>& packets) {
  constexpr const char* kPrefix = "TProcessarMifare.ExecutarInserirAlarmes - ";
  LogDebug("{}Faz uma cópia local da lista de alarmes", kPrefix);
  for (const TEventosRecebidosV2& packet : packets) {
    const auto vehicle = vehicles_.CopyOf(packet.NumeroSerie);
    if (!vehicle) {
      LogDebug("{}Veículo não identificado: {}", kPrefix, packet.NumeroSerie);
      continue;
    }
    // This test has to stay ahead of the next one, which reads Alarmes[0]. StorePacket likewise
    // takes the last event without checking that there is one.
    if (EmptyPacketFailed(kPrefix, packet.NumeroSerie, packet.Alarmes.Get().Count(), 8000))
      continue;
    if (!PacketAccepted(packet, packet.Alarmes.Get()[0].Serial_Sincronizacao, *vehicle, "BMF",
                        "Baixa Mifare - Falta de Pacote", " - Tipo Baixa = "))
      continue;
    try {
      StorePacket(packet, *vehicle);
    } catch (const std::exception& e) {
      // StorePacket sets step_ before each stage, so its value here names the stage that threw.
      LogFailure(e, "ExecutarInserirAlarmes." + step_);
      common::ReverterTransacao(transaction_.get());
      Log().AdicionarFmt(false, TLogLevel::stError, "{}Pacote de {} eventos de {} desfeito",
                         kPrefix, packet.Alarmes.Get().Count(), packet.NumeroSerie);
      PacketFailed(packet.NumeroSerie, 8000);
    }
  }
}

// Writes a packet's events, their dynamic texts and the reader's last-packet mark in one
// transaction, so the mark cannot cover events that were not stored. On an exception the
// transaction is left open, and ExecutarEventos rolls it back.
void TProcessarMifare::StorePacket(const TEventosRecebidosV2& packet,
                                   TVeiculoBaixaHistorico vehicle) {
  step_ = "Connection.StartTransaction";
  AbrirTransacao(*transaction_);
  std::unique_ptr<fb::DataSet> key;
  std::unique_ptr<fb::Query> insert, information, info;
  SetParametrosConsulta(key, *transaction_,
                        "SELECT GEN_ID(GEN_RFID_EVENTOS, 1) AS CODIGO FROM RDB$DATABASE");
  SetParametrosConsulta(
      insert, *transaction_,
      "INSERT INTO RFID_EVENTOS (CODIGO, CODIGOVEICULO, CODIGO_AVLS, CODIGO_DISPOSITIVO,"
      " DATAHORA, DATAHORA_GMT, LONGITUDE, LATITUDE, SINCRONIZADOR_EVENTO, ID_PACOTE, MOTORISTA,"
      " ORIGEM) VALUES (:CODIGO, :CODIGOVEICULO, :CODIGO_AVLS, :CODIGO_DISPOSITIVO, :DATAHORA,"
      " :DATAHORA_GMT, :LONGITUDE, :LATITUDE, :SINCRONIZADOR_EVENTO, :ID_PACOTE, :MOTORISTA, "
      "'31')");
  SetParametrosConsulta(information, *transaction_,
                        "INSERT INTO RFID_EVENTOS_INF_DIN (CODIGO_RFID_EVENTOS, INFORMACAO)"
                        " VALUES (:CODIGO_RFID_EVENTOS, :INFORMACAO)");
  SetParametrosConsulta(info, *transaction_,
                        "UPDATE DISPOSITIVOS_INFO_MIFARE SET ULTIMO_PACOTE_MIFARE = :ULTIMO_PACOTE,"
                        " DATAHORA_ULTIMO_PACOTE_MIFARE = :DATAHORA,"
                        " DATAHORA_ATUALIZACAO = CURRENT_TIMESTAMP"
                        " WHERE CODIGODISPOSITIVO = :CODIGODISPOSITIVO");
  const auto& events = packet.Alarmes.Get();
  LogDebug("Qtde Alarmes = {}", events.Count());
  for (int j = 0; j < events.Count(); ++j) {
    const auto& event = events[j];
    step_ = fmt::format("Parametrizar alarme: {}", j);
    // Each Open draws one new value from the generator, which is why the data set is closed and
    // reopened for each event. The code is needed before the insert because the rows with the
    // dynamic texts refer to it.
    key->Open();
    const int64_t code = key->FieldByName("CODIGO").AsInt64();
    key->Close();
    insert->ClearParams();
    insert->ParamByName("CODIGO").SetInt64(code);
    insert->ParamByName("CODIGOVEICULO").SetInteger(vehicle.CodigoVeiculo);
    // Field and column names cross here. CODIGO_AVLS takes CodigoDispositivo, the same value that
    // selects the DISPOSITIVOS_INFO_MIFARE row below, while CODIGO_DISPOSITIVO takes the number
    // held as text in Identificador_Veiculo.
    insert->ParamByName("CODIGO_AVLS").SetInteger(vehicle.CodigoDispositivo);
    insert->ParamByName("CODIGO_DISPOSITIVO")
        .SetInteger(std::atoi(vehicle.Identificador_Veiculo.c_str()));
    insert->ParamByName("DATAHORA").SetDateTime(event.DataHora);
    insert->ParamByName("DATAHORA_GMT").SetDateTime(event.DataHoraGMT);
    insert->ParamByName("LONGITUDE").SetInteger(event.Longitude);
    insert->ParamByName("LATITUDE").SetInteger(event.Latitude);
    insert->ParamByName("SINCRONIZADOR_EVENTO").SetInteger(event.Sincronizador_Evento);
    insert->ParamByName("ID_PACOTE").SetInteger(event.Serial_Sincronizacao);
    // A missing driver is stored as NULL and not as empty text, so an IS NULL condition finds such
    // events.
    if (event.Motorista.empty())
      insert->ParamByName("MOTORISTA").SetNull();
    else
      insert->ParamByName("MOTORISTA").SetString(event.Motorista);
    insert->ExecQuery();
    const auto& texts = event.Informacoes_Dinamicas.Get();
    LogDebug("Informacoes_Dinamicas.Count[{}]", texts.Count());
    for (int k = 0; k < texts.Count(); ++k) {
      if (texts[k].empty()) continue;
      information->ClearParams();
      information->ParamByName("CODIGO_RFID_EVENTOS").SetInt64(code);
      information->ParamByName("INFORMACAO").SetString(texts[k]);
      information->ExecQuery();
    }
  }
  // The mark comes from the last event by position; nothing searches for the highest number or the
  // latest time. The GMT time is the one stored, and kSqlVehicles reads it back as MAIOR_DATA.
  const auto& last = events[events.Count() - 1];
  step_ = "CommandIDPacote.Execute";
  info->ParamByName("ULTIMO_PACOTE").SetInteger(last.Serial_Sincronizacao);
  info->ParamByName("DATAHORA").SetDateTime(last.DataHoraGMT);
  info->ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle.CodigoDispositivo);
  info->ExecQuery();
  step_ = "Connection.Commit";
  transaction_->Commit();
  // The cache is updated only after the commit. Done earlier, a rollback would leave it naming a
  // packet that the database does not have. The entry is looked up again under the lock because
  // vehicle is this method's own copy, and nothing is updated if the serial number is no longer
  // there.
  auto lock = vehicles_.Lock();
  if (auto* cached = vehicles_.Find(packet.NumeroSerie)) {
    cached->IDPacote = last.Serial_Sincronizacao;
    cached->DataHoraBaixaHistorico = last.DataHoraGMT;
  }
}

}  // namespace quorvel::devicedb
