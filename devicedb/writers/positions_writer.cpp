/*
 * Writes received vehicle positions to RASTREAMENTO_PERIODICO_TEMP and asks for an ECG command
 * when a vehicle's CRC differs from the one in the database. Requests fill two queues, positions
 * under SecaoCritica and CG updates under SecaoCriticaVeiculosCG, and Processar swaps each out
 * before working on it. Serial numbers are resolved through a vehicle list held in memory, which
 * is loaded before the positions are handled and again after a failure. Stored positions are
 * committed in batches, and the indexes in since_commit tell which must return to the queue when a
 * pass fails. The CG updates are handled last, once the positions are committed.
 */
#include "devicedb/writers/positions_writer.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "common/config/common_functions.h"
#include "platform/firebird/error.h"

namespace quorvel::devicedb {

namespace fb = platform::firebird;
using common::TLogLevel;

namespace {

// Compared with the loop index, not with a count of rows: the first intermediate commit comes
// after the item with index 100, so it covers 101 items, and later ones cover 100 each.
constexpr int kCommitEvery = 100;
// Both prefixes end with an open bracket that StepText closes after the step's own text.
constexpr const char* kPassStep = "Processar Periódicos[";
constexpr const char* kLoadStep = "InformarDadosPeriodico.CarregarVeiculos [";

// The CRC join is outer, so a vehicle without a CRC row is still loaded and its positions are
// stored. CarregarVeiculos turns that NULL into 0, which CheckCg takes as nothing to compare.
const char* const kLoadSql =
    "SELECT DISTINCT D.NUMERO_SERIE, VD.CODIGOVEICULO, VD.CODIGODISPOSITIVO, VEI.PLACA, "
    "TD.CODIGO AS CODIGO_TIPO_DISPOSITIVO, VEI.CODIGO_GRUPO_CG, VEICRC.CRC AS CRC_VEICULO, "
    "TD.IDENTIFICADOR "
    "FROM VEICULOS_DISPOSITIVOS VD "
    "JOIN VEICULOS VEI ON VEI.CODIGO = VD.CODIGOVEICULO AND VEI.APAGADO = 'F' "
    "JOIN DISPOSITIVOS D ON D.CODIGO = VD.CODIGODISPOSITIVO AND D.APAGADO = 'F' "
    "JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = D.CODIGOTIPODISPOSITIVO AND TD.RASTREADOR = 'T' "
    "JOIN TECNOLOGIAS T ON T.CODIGO = TD.CODIGOTECNOLOGIA AND T.IDENTIFICADOR = '10' "
    "LEFT JOIN VEICULOS_CG_CRC VEICRC ON VEICRC.CODIGO_VEICULO = VD.CODIGOVEICULO "
    "AND VEICRC.DISPOSITIVO_IDENTIFICADOR = '00' "
    "WHERE VD.REMOVIDO = 'F' ORDER BY D.NUMERO_SERIE";

// StorePosition binds each of these parameters for every row; a column added here needs its
// binding there too.
const char* const kInsertSql =
    "INSERT INTO RASTREAMENTO_PERIODICO_TEMP (CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA, "
    "DATAHORA_GMT, LONGITUDE, LATITUDE, VELOCIDADE, DIRECAO, SINALCELULAR, SINALGPS, HORIMETRO, "
    "PARADO, HODOMETRO, HODOMETRO_SOBRA, TIPO) VALUES (:CODIGOVEICULO, :CODIGODISPOSITIVO, "
    ":DATAHORA, :DATAHORA_GMT, :LONGITUDE, :LATITUDE, :VELOCIDADE, :DIRECAO, :SINALCELULAR, "
    ":SINALGPS, :HORIMETRO, :PARADO, :HODOMETRO, :HODOMETRO_SOBRA, :TIPO)";

// Shared by the two sources of ECG commands. crc is the value to be sent and held_crc the one from
// the loaded vehicle list: CheckCg passes the same value for both, while ProcessCgList passes the
// requested CRC and the loaded one. The group and held_crc travel as decimal text in VersaoFW and
// VersaoHW.
TProcessarPeriodico::TEnvioComandos CgCommand(int32_t device, int32_t vehicle,
                                              const std::string& serial, int32_t crc,
                                              int32_t group, int32_t device_type,
                                              const std::string& device_identifier,
                                              int32_t held_crc) {
  TProcessarPeriodico::TEnvioComandos c;
  c.CodigoDispositivo = device;
  c.CodigoVeiculo = vehicle;
  c.NumeroSerie = serial;
  c.TipoComando = "ECG";
  c.Descricao = "AEV";
  c.CRC = crc;
  c.CodigoGrupoCRC = group;
  c.CodigoTipoDispositivo = device_type;
  c.IdentificadorDispositivo = device_identifier;
  c.VersaoFW = std::to_string(group);
  c.VersaoHW = std::to_string(held_crc);
  c.UltimoSerial = device_type;
  c.TunelOrigem = "00";
  return c;
}

// Accepts only a text that is a decimal int32 from first to last character. "-5" gives -5, while
// "12 ", "+12", an empty text and "2147483648" (one above the maximum) give no value.
std::optional<int32_t> ParseCrc(const std::string& text) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return value;
}

}  // namespace

TProcessarPeriodico::TProcessarPeriodico(WorkerEnvironment environment, CommandQueue commands,
                                         CgSendingOff cg_sending_off)
    : TProcessar(std::move(environment), "TProcessarPeriodico"),
      commands_(std::move(commands)),
      cg_sending_off_(std::move(cg_sending_off)) {}

// The worker is stopped and joined before the members its passes use are destroyed. Positions
// still queued then are only counted in the log.
TProcessarPeriodico::~TProcessarPeriodico() {
  Finalizar();
  Join();
  std::lock_guard lock(SecaoCritica);
  if (!received_.empty())
    Log().AdicionarFmt(false, TLogLevel::stError, "{} posições descartadas no encerramento",
                       received_.size());
}

// Separates the two kinds of request by operation name: AtualizarVeiculosCG goes to the CG queue
// and every other operation is treated as a position.
void TProcessarPeriodico::AddRequestItem(RequestItem item) {
  if (item.operation == "AtualizarVeiculosCG") {
    const auto* list = dynamic_cast<const contracts::TipoGeoReferenciamento_Intf::ListaVeiculosAtualizarCG*>(
        item.Record("Mensagem"));
    if (list != nullptr) {
      AtualizarVeiculosCG(*list);
    } else {
      Log().AdicionarFmt(false, TLogLevel::stError,
                         "AtualizarVeiculosCG de {} sem lista de veículos", item.sender);
      // The writer is woken even without a usable list, as AtualizarVeiculosCG does after a good
      // one.
      Sinalizar();
    }
    return;
  }
  // The cast gives null both for an absent record and for one of another type, so the check below
  // covers the two cases.
  const auto* position =
      dynamic_cast<const contracts::Tarnwell_Intf::TLocalizacaoAVLS*>(item.Record("Posicao"));
  if (position == nullptr) {
    Log().AdicionarFmt(false, TLogLevel::stError,
                       "InformarDadosPeriodico de {} sem posição: {} descartado", item.sender,
                       item.Text("NumeroSerie"));
    return;
  }
  InformarDadosPeriodico(item.Text("NumeroSerie"), item.Text("Tecnologia"), *position,
                         item.Boolean("Parado"), item.Boolean("Status"),
                         item.Boolean("PossuiHistorico"));
}

// Copies the values out of the caller's record, so the queued item does not depend on it. Unlike
// AtualizarVeiculosCG this does not signal the writer: positions gather until its next pass.
void TProcessarPeriodico::InformarDadosPeriodico(
    const std::string& NumeroSerie, const std::string& Tecnologia,
    const contracts::Tarnwell_Intf::TLocalizacaoAVLS& p, bool Parado, bool Status,
    bool PossuiHistorico) {
  TPeriodicosRecebidos item;
  item.NumeroSerie = NumeroSerie;
  item.Tecnologia = Tecnologia;
  // Filled by position, so the order must follow the fields of Position; many of them are numbers,
  // and a swap could go unnoticed.
  item.Posicao = {p.DataHora,     p.DataHoraGMT, p.Latitude,  p.Longitude, p.Velocidade,
                  p.Direcao,      p.SinalCelular, p.SinalGPS, p.Hodometro, p.Horimetro,
                  p.Tipo,         p.CRC_Veiculo};
  item.Parado = Parado;
  item.Status = Status;
  item.PossuiHistorico = PossuiHistorico;
  std::size_t count = 0;
  {
    std::lock_guard lock(SecaoCritica);
    received_.push_back(std::move(item));
    count = received_.size();
    TotalEspera = static_cast<int32_t>(count);
  }
  LogDebug("InformarDadosPeriodico[{}] = {}", NumeroSerie, count);
}

// Queues the entries for ProcessCgList under their own lock, so position intake is not held up.
// Null entries and those with another device identifier are passed over. If reading the list
// throws, the entries already queued stay and the writer is still signalled.
void TProcessarPeriodico::AtualizarVeiculosCG(
    const contracts::TipoGeoReferenciamento_Intf::ListaVeiculosAtualizarCG& list) {
  try {
    std::lock_guard lock(SecaoCriticaVeiculosCG);
    for (int i = 0; i < list.Count(); ++i) {
      const auto* v = list.GetItems(i);
      if (v == nullptr || v->IdentificadorDispositivo != "00") continue;
      cg_list_.push_back({v->CodigoVeiculo, v->CodigoGrupoCGVeiculo, v->CodigoDispositivo,
                          v->CodigoTipoDispositivo, v->NumeroSerie, v->NovoCRC});
    }
  } catch (const std::exception& e) {
    Log().AdicionarErroCritico(e, "AtualizarVeiculosCG", false);
  }
  Sinalizar();
}

// Keeps prefix and text apart and joins them only in StepText, so a step that is not logged costs
// no concatenation. The catch blocks call StepText to name the step that failed.
void TProcessarPeriodico::Step(std::string_view text) {
  step_form_ = kPassStep;
  step_.assign(text);
  if (LogsAt(TLogLevel::stDebug)) Log().Adicionar(StepText(), false, TLogLevel::stDebug);
}

std::string TProcessarPeriodico::StepText() const { return std::string(step_form_) + step_ + "]"; }

// Replaces the vehicle list and its index from the database. Returns false, without touching the
// list, when the last load is under four seconds old; the caller then leaves reload_ set and a
// later pass tries again. This keeps repeated failures from reloading the list on each pass.
bool TProcessarPeriodico::CarregarVeiculos() {
  auto step = [&](std::string_view text) {
    step_form_ = kLoadStep;
    step_.assign(text);
    if (LogsAt(TLogLevel::stDebug)) Log().Adicionar(StepText(), false, TLogLevel::stDebug);
  };
  // A steady clock is used so that changes to the system time cannot stretch or shorten the
  // interval.
  const auto now = Clock().SteadyNow();
  if (last_load_ && now - *last_load_ < std::chrono::seconds(4)) {
    step("Não carregado por ter feito carga recente (< 3 seg)");
    return false;
  }
  try {
    step("Limpar Lista de Identificação de veículos");
    // Rows are collected in a local list, so a query that fails halfway leaves the vehicles and
    // index of the previous load in use.
    std::vector<TVeiculoBaixaHistorico> loaded;
    step("Iniciar Transação");
    AbrirTransacao(*transaction_);
    step("CreateAndOpenDataSet");
    fb::DataSet q(FIBDataBase(), transaction_.get(), kLoadSql);
    q.Open();
    for (; !q.Eof(); q.Next()) {
      TVeiculoBaixaHistorico v;
      v.NumeroSerie = q.FieldByName("NUMERO_SERIE").AsString();
      v.CodigoVeiculo = q.FieldByName("CODIGOVEICULO").AsInteger();
      v.CodigoDispositivo = q.FieldByName("CODIGODISPOSITIVO").AsInteger();
      v.Placa = q.FieldByName("PLACA").AsString();
      v.CodigoTipoDispositivo = q.FieldByName("CODIGO_TIPO_DISPOSITIVO").AsInteger();
      const auto& group = q.FieldByName("CODIGO_GRUPO_CG");
      v.CodigoGrupoCgVeiculo = group.IsNull() ? 0 : group.AsInteger();
      const auto& crc = q.FieldByName("CRC_VEICULO");
      v.CgVeiculoCrc = crc.IsNull() ? 0 : crc.AsInteger();
      v.IdentificadorTipoDispositivo = q.FieldByName("IDENTIFICADOR").AsString();
      if (LogsAt(TLogLevel::stDebug))
        step(fmt::format("Identificar Veiculo e Dispositivo [{:04d} - {:04d}] - [{}]",
                         v.CodigoVeiculo, v.CodigoDispositivo, v.NumeroSerie));
      loaded.push_back(std::move(v));
    }
    q.Close();
    // The index stores positions within vehicles_, so the two must be replaced together. Pointers
    // obtained earlier from BuscarVeiculo are no longer valid after this.
    vehicles_ = std::move(loaded);
    vehicle_index_.clear();
    for (std::size_t i = 0; i < vehicles_.size(); ++i)
      vehicle_index_.emplace(vehicles_[i].NumeroSerie, i);  // the first entry of a serial wins
    last_load_ = now;
    step("Commit");
    if (transaction_->InTransaction()) transaction_->Commit();
    return true;
  } catch (const std::exception& e) {
    if (Environment().main_log != nullptr)
      Environment().main_log->AdicionarErroCritico(e, "TProcessarPeriodico." + StepText(), false);
    Log().AdicionarErroCritico(e, StepText(), false);
    try {
      if (transaction_->InTransaction()) transaction_->Rollback();
    } catch (const std::exception& rollback) {
      Log().AdicionarErroCritico(rollback, "Rollback", false);
    }
    // Passed on so that Processar ends the pass. The load runs before the queue is taken, so the
    // waiting positions stay where they are.
    throw;
  }
}

// Returns null for an unknown serial. The pointer refers into vehicles_ and holds until the next
// load, which happens only at the start of a pass.
const TProcessarPeriodico::TVeiculoBaixaHistorico* TProcessarPeriodico::BuscarVeiculo(
    const std::string& NumeroSerie) const {
  const auto found = vehicle_index_.find(NumeroSerie);
  return found == vehicle_index_.end() ? nullptr : &vehicles_[found->second];
}

// Fills and runs the prepared insert; committing is left to CommitStored. The vehicle and device
// codes come from the loaded list, the measurements from the received position.
void TProcessarPeriodico::StorePosition(const TVeiculoBaixaHistorico& vehicle,
                                        const TPeriodicosRecebidos& item) {
  const Position& p = item.Posicao;
  Step("Parametrizar [InserirPeriodico]");
  // The statement is reused for each position, so the values of the previous one are cleared
  // first.
  insert_->ClearParams();
  insert_->ParamByName("CODIGOVEICULO").SetInteger(vehicle.CodigoVeiculo);
  insert_->ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle.CodigoDispositivo);
  insert_->ParamByName("DATAHORA").SetDateTime(p.DataHora);
  insert_->ParamByName("DATAHORA_GMT").SetDateTime(p.DataHoraGMT);
  insert_->ParamByName("LONGITUDE").SetInteger(p.Longitude);
  insert_->ParamByName("LATITUDE").SetInteger(p.Latitude);
  insert_->ParamByName("VELOCIDADE").SetInteger(p.Velocidade);
  insert_->ParamByName("DIRECAO").SetInteger(p.Direcao);
  insert_->ParamByName("SINALCELULAR").SetInteger(p.SinalCelular);
  insert_->ParamByName("SINALGPS").SetInteger(p.SinalGPS);
  insert_->ParamByName("HORIMETRO").SetInteger(p.Horimetro);
  insert_->ParamByName("PARADO").SetString(item.Parado ? "T" : "F");
  // A negative reading is stored as NULL in both columns. Otherwise it is split by thousands:
  // 123456 gives HODOMETRO 123 and HODOMETRO_SOBRA 456, and 0 gives 0 and 0.
  if (p.Hodometro < 0) {
    insert_->ParamByName("HODOMETRO").SetNull();
    insert_->ParamByName("HODOMETRO_SOBRA").SetNull();
  } else {
    insert_->ParamByName("HODOMETRO").SetInteger(p.Hodometro / 1000);
    insert_->ParamByName("HODOMETRO_SOBRA").SetInteger(p.Hodometro % 1000);
  }
  insert_->ParamByName("TIPO").SetString(p.Tipo);
  Step("CmdInserirDados.Execute");
  insert_->ExecQuery();
}

// Compares the CRC that came with the position with the one loaded for the vehicle. With 500
// loaded and 498 received, a command carrying 500 is requested; equal values request nothing.
// Vehicles without a group or with a loaded CRC of 0 are left out, as are positions whose Status
// is false.
void TProcessarPeriodico::CheckCg(const TVeiculoBaixaHistorico& v,
                                  const TPeriodicosRecebidos& item) {
  Step("Verificando status de peródico");
  if (!item.Status) return;
  Step("Validando dados para CG");
  if (v.CodigoGrupoCgVeiculo <= 0 || v.CgVeiculoCrc == 0) return;
  if (item.Posicao.CRC_Veiculo == v.CgVeiculoCrc) return;
  // Asked last, only when a command is really due. Without this callback, sending counts as
  // enabled.
  if (cg_sending_off_ && cg_sending_off_()) return;
  SendCommand(CgCommand(v.CodigoDispositivo, v.CodigoVeiculo, item.NumeroSerie, v.CgVeiculoCrc,
                        v.CodigoGrupoCgVeiculo, v.CodigoTipoDispositivo,
                        v.IdentificadorTipoDispositivo, v.CgVeiculoCrc));
}

// A missing or refusing command queue is logged and not retried here, and does not count as a
// failure of the position.
void TProcessarPeriodico::SendCommand(const TEnvioComandos& command) {
  if (!commands_ || !commands_(command))
    Log().AdicionarFmt(false, TLogLevel::stWarning,
                       "Comando ECG de {} não pedido: construtor de comandos parado",
                       command.NumeroSerie);
}

// Commits the rows named in since_commit. With retain the transaction stays open for the following
// items; without it the transaction ends.
void TProcessarPeriodico::CommitStored(std::vector<std::size_t>& since_commit, bool retain) {
  Step("Verificar Conexão");
  if (!transaction_->InTransaction()) {
    Log().Adicionar("Conexão não em Transação", false, TLogLevel::stDebug);
    // Rows that were stored but whose transaction has ended cannot be taken as committed. Throwing
    // sends them back to the queue through the catch in Processar.
    if (!since_commit.empty()) throw fb::DatabaseError("transaction ended before its commit");
    return;
  }
  Step("Commitar");
  if (retain)
    transaction_->CommitRetaining();
  else
    transaction_->Commit();
  // Cleared only after the commit has returned: if it throws, the indexes are still there for
  // PutBack.
  since_commit.clear();
}

// Returns uncommitted work to the queue: first the items stored since the last commit, then those
// not reached. With 3 and 4 in since_commit, 5 skipped and first_not_done 6, items 3, 4, 6 and
// onward go back, and 5 does not. The chosen items are moved out, so the caller's list must not be
// used afterwards.
void TProcessarPeriodico::PutBack(std::vector<TPeriodicosRecebidos>& items,
                                  const std::vector<std::size_t>& since_commit,
                                  std::size_t first_not_done) {
  std::vector<TPeriodicosRecebidos> back;
  back.reserve(since_commit.size() + items.size() - first_not_done);
  for (const std::size_t k : since_commit) back.push_back(std::move(items[k]));
  for (std::size_t k = first_not_done; k < items.size(); ++k) back.push_back(std::move(items[k]));
  if (back.empty()) return;
  Log().AdicionarFmt(false, TLogLevel::stError, "{} posições voltam à fila", back.size());
  std::lock_guard lock(SecaoCritica);
  // They go in front of positions received during the pass, which keeps the order of arrival.
  received_.insert(received_.begin(), std::make_move_iterator(back.begin()),
                   std::make_move_iterator(back.end()));
  TotalEspera = static_cast<int32_t>(received_.size());
}

// Turns the queued CG updates into commands. Vehicle, device and serial come from the loaded list,
// while the group, device type and new CRC come from the request. An unknown serial or unreadable
// CRC drops that entry only.
void TProcessarPeriodico::ProcessCgList() {
  std::vector<TVeiculosAtualizarCG> list;
  {
    std::lock_guard lock(SecaoCriticaVeiculosCG);
    list.swap(cg_list_);
  }
  for (const auto& item : list) {
    const TVeiculoBaixaHistorico* v = BuscarVeiculo(item.NumeroSerie);
    if (v == nullptr) {
      Log().Adicionar("Veículo não identificado para envio de CG: " + item.NumeroSerie, false,
                      TLogLevel::stWarning);
      continue;
    }
    const auto crc = ParseCrc(item.NovoCRC);
    if (!crc) {
      Log().AdicionarFmt(false, TLogLevel::stError, "NovoCRC inválido [{}] para {}: ignorado",
                         item.NovoCRC, item.NumeroSerie);
      continue;
    }
    Step("MontaComandoCG_Avl");
    SendCommand(CgCommand(v->CodigoDispositivo, v->CodigoVeiculo, v->NumeroSerie, *crc,
                          item.CodigoGrupoCGVeiculo, item.CodigoTipoDispositivo,
                          v->IdentificadorTipoDispositivo, v->CgVeiculoCrc));
  }
}

// Runs one pass: reload the vehicles if due, take the queue, store and commit the positions, then
// handle the CG updates. An error in a single position costs just that position, unless the
// connection is lost; an error that reaches the outer catch rolls back and requeues what was not
// committed.
void TProcessarPeriodico::Processar() {
  pass_failed_ = false;
  std::vector<TPeriodicosRecebidos> items;
  std::vector<std::size_t> since_commit;  // stored items not committed yet
  std::size_t done = 0;                   // items before this one are stored, skipped or queued
  try {
    if (!transaction_) SetParametrosConexao(transaction_);
    if (reload_) {
      Step("Atualizar lista veiculo");
      // reload_ stays set when the load was refused as too recent, and this pass goes on with the
      // list already held.
      if (CarregarVeiculos()) reload_ = false;
    }
    Step("Criar Lista recebidos");
    {
      std::lock_guard lock(SecaoCritica);
      Step("Montar Lista de recebidos");
      items.swap(received_);
      TotalEspera = 0;
    }
    if (!items.empty()) {
      if (!insert_) SetParametrosConsulta(insert_, *transaction_, kInsertSql);
      const int count = static_cast<int>(items.size());
      for (int i = 0; i < count; ++i) {
        TotalExecutando = count - i;
        auto& item = items[static_cast<std::size_t>(i)];
        try {
          ItemStep("Item ListaInterna = {}/{}", i + 1, count);
          // Checked for every item because the transaction may not be open yet. After a retaining
          // commit it still is, and the next item carries on in it.
          if (!transaction_->InTransaction()) {
            Step("IniciarTransacao");
            AbrirTransacao(*transaction_);
          } else {
            Step("Conexão já em Transação");
          }
          ItemStep("BuscarVeiculo - {}", item.NumeroSerie);
          const TVeiculoBaixaHistorico* v = BuscarVeiculo(item.NumeroSerie);
          if (v == nullptr) {
            Log().AdicionarFmt(false, TLogLevel::stWarning, "Veículo {} não identificado",
                               item.NumeroSerie);
          } else {
            // A zero in either coordinate keeps the position out of the table, but its CRC is
            // still checked below.
            if (item.Posicao.Latitude != 0 && item.Posicao.Longitude != 0) {
              // A failed insert undoes only itself: the rows before it stay in the transaction.
              StorePosition(*v, item);
              since_commit.push_back(static_cast<std::size_t>(i));
            } else {
              Log().AdicionarFmt(false, TLogLevel::stWarning,
                                 "(Latitude = {}) e (Logitude = {})", item.Posicao.Latitude,
                                 item.Posicao.Longitude);
            }
            CheckCg(*v, item);
          }
        } catch (const std::exception& e) {
          // After any failure the vehicle list is loaded again at a later pass, in case it no
          // longer matches the database.
          reload_ = true;
          // A lost connection is no fault of this position: the pass ends and it waits.
          if (fb::ClassifyError(e) == fb::ErrorKind::LostConnection) throw;
          if (Environment().main_log != nullptr)
            Environment().main_log->AdicionarErroCritico(e, "TProcessarPeriodico." + StepText(),
                                                         false);
          Log().AdicionarErroCritico(e, StepText(), false);
          Log().AdicionarFmt(false, TLogLevel::stError, "Posição de {} descartada",
                             item.NumeroSerie);
        }
        // Advanced for skipped and discarded items too, so PutBack does not return them. A lost
        // connection leaves the inner catch before this line, and the current item stays among
        // those not done.
        done = static_cast<std::size_t>(i) + 1;
        // Outside the inner try, so a failed commit ends the pass instead of being blamed on one
        // position. With 250 items it runs after indexes 100 and 200, and the final commit below
        // covers the remaining 49.
        if (i > 0 && i % kCommitEvery == 0) CommitStored(since_commit, true);
      }
      CommitStored(since_commit, false);
    }
    // Runs even when no position was waiting. If the pass failed earlier, the CG queue has not
    // been taken and its entries wait for the next pass.
    ProcessCgList();
  } catch (const std::exception& e) {
    pass_failed_ = true;
    if (Environment().main_log != nullptr)
      Environment().main_log->AdicionarErroCritico(e, "TProcessarPeriodico." + StepText(), false);
    Log().AdicionarErroCritico(e, StepText(), false);
    try {
      // The rollback comes before PutBack, so rows about to be stored again do not remain in an
      // open transaction.
      if (transaction_ && transaction_->InTransaction()) transaction_->Rollback();
    } catch (const std::exception& rollback) {
      Log().AdicionarErroCritico(rollback, "Rollback", false);
    }
    // What was not committed waits for the next pass, in the order it came.
    PutBack(items, since_commit, done);
  }
  TotalExecutando = 0;
  // Positions that arrived during the pass did not signal the writer, so another pass is requested
  // for them. After a failed pass this is left out, otherwise the returned positions would be
  // retried at once, over and over.
  if (!pass_failed_) {
    bool queued = false;
    {
      std::lock_guard lock(SecaoCritica);
      queued = !received_.empty();
    }
    RunNextPassAtOnceIf(queued);
  }
  ++passes_;
}

void TProcessarPeriodico::FreeResources() {
  bool queued = false;
  {
    std::lock_guard lock(SecaoCritica);
    queued = !received_.empty();
  }
  // Called without the lock, which Processar needs to take the queue.
  if (queued) LastPass();
  {
    std::lock_guard lock(SecaoCritica);
    // Positions that the last pass returned to the queue are logged one by one with serial and
    // time, then dropped.
    for (const auto& item : received_)
      Log().AdicionarFmt(true, TLogLevel::stError, "[{}] Posição de {} não armazenada",
                         item.NumeroSerie, common::DateTimeToStrSec(item.Posicao.DataHora));
    received_.clear();
    TotalEspera = 0;
  }
  // The insert was set up on this transaction and is released first.
  insert_.reset();
  transaction_.reset();
}

}  // namespace quorvel::devicedb
