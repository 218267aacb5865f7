/*
 * Looks up the street and the two cross streets for the stretches of waiting routes, and marks
 * route versions active once their activation date has come. TProcessarRotas owns the thread, the
 * address wait and the counters; each wake runs one RouteGeocoder::Passagem, which loads the
 * routes into memory, runs three address phases per route, saves, releases and then handles the
 * activations. An address is a request and an answer: BuscarEndereco sends the request and blocks
 * on the shared wait until ProcessarRespostaMapLink, Finalizar or the time limit ends it. The
 * transaction is closed before each request, so database work happens in short separate steps
 * around the phases.
 */
#include "processes/sectors/processar_rotas.h"

#include <fmt/format.h>

#include <cctype>
#include <new>
#include <stdexcept>

#include "common/db/funcoes_comuns_db.h"
#include "common/log/quorvel_logger.h"
#include "common/manager/broker_link.h"
#include "common/manager/requests.h"
#include "common/worker/worker_summary.h"
#include "platform/firebird/database.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "processes/sectors/column_reads.h"

namespace quorvel::processes::sectors {

namespace fb = platform::firebird;
using common::TLogLevel;

namespace {

// PROCESSANDO_GEOCODE is not part of the filter, so a route that was marked but not released is
// picked up again by a later pass. A released route has a null schedule, which fails the date
// comparison, and stays out until it is scheduled again.
constexpr const char* kSqlRotasNaoProcessadas =
    "SELECT R.CODIGO, R.DESCRICAO, E.CODIGO AS CODIGOEMPRESA, E.DESCRICAO AS EMPRESA "
    "FROM ROTAS_TEMP R "
    "JOIN SETORES S ON S.CODIGO = R.CODIGOSETOR "
    "JOIN MACROSETORES M ON M.CODIGO = S.CODIGOMACROSETOR "
    "JOIN EMPRESAS E ON E.CODIGO = M.CODIGOEMPRESA "
    "WHERE R.AGUARDANDO_PROCESSAMENTO = 'T' AND R.APAGADO = 'F' "
    "AND R.AGENDAMENTO_GEOCODE <= :DATAHORA";
constexpr const char* kSqlProcessarRota =
    "UPDATE ROTAS_TEMP SET PROCESSANDO_GEOCODE = 'T' WHERE CODIGO = :CODIGOROTA";
constexpr const char* kSqlTrechosRotas =
    "SELECT CODIGO, TRANSVERSAL_INICIO, TRANSVERSAL_FIM, RUA, PT_INICIO, PT_FIM, SEQUENCIA, "
    "POSSUI_GEOCODE FROM ROTAS_TRECHOS_TMP WHERE CODIGO_ROTA_TMP = :CODIGOROTA "
    "AND POSSUI_GEOCODE = 'F' ORDER BY SEQUENCIA";
// BETWEEN includes both ends: a stretch from 1 to 5 loads five points.
constexpr const char* kSqlPontosTrechosRotas =
    "SELECT CODIGO, CODIGO_ROTA_TMP, LATITUDE, LONGITUDE, SEQUENCIA FROM ROTAS_PONTOS_TMP "
    "WHERE CODIGO_ROTA_TMP = :CODIGOROTA AND SEQUENCIA BETWEEN :PT_INICIO AND :PT_FIM "
    "ORDER BY SEQUENCIA";
constexpr const char* kSqlAtualizarGeocode =
    "UPDATE ROTAS_TRECHOS_TMP SET RUA = :RUA, TRANSVERSAL_INICIO = :TRANSVERSAL_INICIO, "
    "TRANSVERSAL_FIM = :TRANSVERSAL_FIM, POSSUI_GEOCODE = 'T' WHERE CODIGO = :CODIGOTRECHO";
constexpr const char* kSqlLiberarRota =
    "UPDATE ROTAS_TEMP SET PROCESSANDO_GEOCODE = 'F', AGENDAMENTO_GEOCODE = NULL, "
    "AGUARDANDO_PROCESSAMENTO = 'F' WHERE CODIGO = :CODIGOROTA";
constexpr const char* kSqlRotas =
    "SELECT CODIGO, CODIGOSETOR, DATA_ATIVACAO FROM SETORES_ROTAS WHERE PROCESSADO = 'F' "
    "AND APAGADO = 'F' AND DATA_ATIVACAO <= :DATA";
constexpr const char* kSqlDesativar =
    "UPDATE SETORES_ROTAS SET ATIVO = 'F' WHERE CODIGO = :CODIGOROTA AND DATA_ATIVACAO < :DATA "
    "AND PROCESSADO = 'T'";
// Setting PROCESSADO takes the version out of kSqlRotas, so it is handled once. The date in the
// condition leaves the row alone if its activation date no longer matches the one that was read.
constexpr const char* kSqlAtivar =
    "UPDATE SETORES_ROTAS SET ATIVO = 'T', PROCESSADO = 'T' WHERE CODIGO = :CODIGOROTA "
    "AND DATA_ATIVACAO = :DATA";

std::string Maiusculas(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // accented bytes can be where char is signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Two-digit year, for log texts: 5 March 2024 gives 05/03/24.
std::string DataCurta(TDateTime d) {
  const platform::DateParts p = d.ToParts();
  return fmt::format("{:02}/{:02}/{:02}", p.day, p.month, p.year % 100);
}

// Lets each step begin without knowing whether the one before left the transaction open.
void Iniciar(fb::Transaction& t) {
  if (!t.InTransaction()) t.Start();
}

// Nothing stays open while an address is awaited.
void Encerrar(fb::Transaction& t) {
  if (t.InTransaction()) t.Commit();
}

}  // namespace

// The references are bound through wiring_, not through the parameter that was moved from, so
// wiring_ has to be declared before transaction_ and log_.
RouteGeocoder::RouteGeocoder(Wiring wiring)
    : wiring_(std::move(wiring)), transaction_(*wiring_.transaction), log_(*wiring_.log) {}

// Returns nullopt on failure and an empty list when no route is waiting; Passagem tells the two
// apart. The routes come back complete with stretches and points, so the address phases need no
// further reads.
std::optional<std::vector<TRota>> RouteGeocoder::criarListaRotasAgendamento(TDateTime agora) {
  std::string step = "Iniciar transação";
  std::vector<TRota> rotas;
  try {
    Iniciar(transaction_);
    step = "Buscando Rotas Não Processadas";
    fb::DataSet q(nullptr, &transaction_, kSqlRotasNaoProcessadas);
    q.ParamByName("DATAHORA").SetDateTime(agora);
    q.Open();
    log_.Adicionar("Buscando Rotas Não Processadas");
    while (!q.Eof()) {
      TRota r;
      r.Codigo = Int(q, "CODIGO");
      r.Descricao = q.FieldByName("DESCRICAO").AsString();
      r.CodigoEmpresa = Int(q, "CODIGOEMPRESA");
      r.Empresa = q.FieldByName("EMPRESA").AsString();
      rotas.push_back(std::move(r));
      q.Next();
    }
    q.Close();
    if (rotas.empty()) {
      Encerrar(transaction_);
      return rotas;
    }

    step = "Setar Rotas em processamento";
    {
      fb::Query cmd(nullptr, &transaction_, kSqlProcessarRota);
      for (const TRota& r : rotas) {
        if (Terminado()) break;
        cmd.ParamByName("CODIGOROTA").SetInteger(r.Codigo);
        cmd.ExecQuery();
        log_.Adicionar(fmt::format("Setar Rota({}) - Em processamento", r.Codigo));
      }
    }
    // Commits the marks before the longer load, so that other connections can see which routes are
    // being worked on.
    transaction_.Commit();
    Iniciar(transaction_);

    // Both datasets are reused with new parameters, so each must be closed before the next round
    // opens it.
    fb::DataSet trechos(nullptr, &transaction_, kSqlTrechosRotas);
    fb::DataSet pontos(nullptr, &transaction_, kSqlPontosTrechosRotas);
    for (TRota& r : rotas) {
      step = fmt::format("Rota ({}) - Criando Estruturas", r.Codigo);
      log_.Adicionar(step);
      trechos.ParamByName("CODIGOROTA").SetInteger(r.Codigo);
      trechos.Open();
      while (!trechos.Eof()) {
        TTrechoRota t;
        t.Codigo = Int(trechos, "CODIGO");
        t.PT_Inicio = Int(trechos, "PT_INICIO");
        t.PT_Fim = Int(trechos, "PT_FIM");
        t.Sequencia = Int(trechos, "SEQUENCIA");
        t.PossuiGeocode = trechos.FieldByName("POSSUI_GEOCODE").AsString() == "T";
        r.ListaTrechos.push_back(std::move(t));
        trechos.Next();
      }
      trechos.Close();
      // Point ranges stored from 0 are moved onto the points' sequence, which starts at 1.
      if (!r.ListaTrechos.empty() && r.ListaTrechos.front().PT_Inicio == 0) {
        log_.Adicionar(fmt::format("Pontos deverão ser incrementados - Rota ({})", r.Codigo));
        // The first stretch decides for the whole list: ranges 0-4 and 4-9 become 1-5 and 5-10.
        for (TTrechoRota& t : r.ListaTrechos) {
          ++t.PT_Inicio;
          ++t.PT_Fim;
        }
      }
      for (TTrechoRota& t : r.ListaTrechos) {
        pontos.ParamByName("CODIGOROTA").SetInteger(r.Codigo);
        pontos.ParamByName("PT_INICIO").SetInteger(t.PT_Inicio);
        pontos.ParamByName("PT_FIM").SetInteger(t.PT_Fim);
        pontos.Open();
        while (!pontos.Eof()) {
          // Coordinates are stored as whole millionths of a degree: -23550000 becomes -23.55.
          t.pontos.push_back(PontoRota{Int(pontos, "LATITUDE") / 1000000.0,
                                       Int(pontos, "LONGITUDE") / 1000000.0});
          pontos.Next();
        }
        pontos.Close();
      }
    }
    Encerrar(transaction_);
    return rotas;
  } catch (const std::exception& e) {
    common::ReverterTransacao(&transaction_);
    log_.AdicionarErroCritico(e, "ProcessarSetores.criarListaRotasAgendamento." + step, true);
    // Running out of memory is passed up to Run, which decides whether the thread ends; other
    // errors only cost this pass its list.
    if (dynamic_cast<const std::bad_alloc*>(&e)) throw;
    return std::nullopt;
  }
}

// Blocks until the address of one point arrives and returns it in upper case. No answer in time
// and a stop request both throw, while an empty answer is a valid result and comes back as empty
// text.
std::string RouteGeocoder::BuscarEndereco(const PontoRota& ponto) {
  Encerrar(transaction_);
  // The wait is armed before the request goes out because the answer can come inside the call
  // itself: without geocoding, BuscarEnderecoObjeto answers at once.
  wiring_.wait->Pedir();
  if (wiring_.aguardando) *wiring_.aguardando = true;
  std::optional<std::string> resposta;
  try {
    wiring_.pedir(ponto.Latitude, ponto.Longitude);
    resposta = wiring_.wait->Aguardar(wiring_.espera);
  } catch (...) {
    // The request is over: an answer arriving now answers nothing.
    wiring_.wait->Aguardar(platform::Milliseconds(0));
    if (wiring_.aguardando) *wiring_.aguardando = false;
    throw;
  }
  if (wiring_.aguardando) *wiring_.aguardando = false;
  if (!resposta) throw std::runtime_error("Timeout de retorno excedido! [BuscarEnderecoObjeto]");
  // Finalizar ends the wait with an empty answer, so the stop is checked here to keep that text
  // from passing for a real address.
  if (Terminado()) throw std::runtime_error("Thread finalizada");
  return Maiusculas(*resposta);
}

// Must run before the other two phases, because Transversal compares its answers with the street
// found here. Errors are caught per stretch, so one timeout does not keep the following stretches
// from being asked.
void RouteGeocoder::FaseRuas(TRota& rota) {
  log_.Adicionar(fmt::format("Buscando endereço das ruas principais de {} trechos",
                             rota.ListaTrechos.size()));
  for (TTrechoRota& t : rota.ListaTrechos) {
    if (Terminado()) return;
    if (t.PossuiGeocode) {
      log_.Adicionar(fmt::format(
          "Trecho das ruas principais [{}] não processado: PossuiGeoCode [SIM]", t.Codigo));
      continue;
    }
    std::string step = "Ponto médio";
    try {
      const PontoRota v = PontoMedio(t.pontos);
      step = "Buscar endereço";
      log_.Adicionar(fmt::format("Solicitando Endereço do Ponto Médio [{:2.6f}, {:2.6f}]",
                                 v.Latitude, v.Longitude));
      std::string rua = BuscarEndereco(v);
      log_.Adicionar("Atribuindo Endereço Retornado");
      t.Rua = std::move(rua);
    } catch (const std::exception& e) {
      log_.AdicionarErroCritico(e, "Buscar endereço ruas principais => " + step, true);
    }
  }
}

// Asks for the points in order and takes the first address that is neither empty nor the stretch's
// own street: with street RUA A and answers empty, RUA A, RUA B, the third request gives RUA B.
// Returns nullopt when no point qualifies or the thread is stopping. An exception ends the search
// without trying later points, and step, shared with the caller, tells its log where that
// happened.
std::optional<std::string> RouteGeocoder::Transversal(const TTrechoRota& trecho,
                                                      const std::vector<PontoRota>& pontos,
                                                      std::string& step) {
  for (const PontoRota& p : pontos) {
    if (Terminado()) break;
    step = "Buscar endereço";
    log_.Adicionar(fmt::format("Solicitando Endereço do Ponto Perpendicular [{:2.6f}, {:2.6f}]",
                               p.Latitude, p.Longitude));
    std::string endereco = BuscarEndereco(p);
    // A plain comparison is enough, since both texts came through BuscarEndereco and are in upper
    // case.
    if (!endereco.empty() && endereco != trecho.Rua) {
      log_.Adicionar("Endereço Retornado");
      return endereco;
    }
  }
  return std::nullopt;
}

void RouteGeocoder::FaseFim(TRota& rota) {
  log_.Adicionar(fmt::format("Buscando endereço das transversais finais de {} trechos",
                             rota.ListaTrechos.size()));
  for (TTrechoRota& t : rota.ListaTrechos) {
    if (Terminado()) return;
    if (t.PossuiGeocode) continue;
    std::string step = "Pontos perpendiculares";
    try {
      // With fewer than two points, n - 2 below would wrap around to a huge index.
      if (t.pontos.size() < 2) throw std::runtime_error("trecho com menos de dois pontos");
      const auto n = t.pontos.size();
      // The last two points give the direction at the end of the stretch: of five points, indices
      // 3 and 4.
      if (auto fim = Transversal(t, pontosPerpendiculares(t.pontos[n - 2], t.pontos[n - 1]), step))
        t.Fim = *fim;
    } catch (const std::exception& e) {
      log_.AdicionarErroCritico(e, "Buscar endereço fim => " + step, true);
    }
  }
}

// Calls Transversal only for the stretch with sequence 1; a later one is worked out from the
// stretch before it in the list, which is why the list has to be in sequence order.
void RouteGeocoder::FaseInicio(TRota& rota) {
  log_.Adicionar(fmt::format("Buscando endereço das transversais iniciais de {} trechos",
                             rota.ListaTrechos.size()));
  TTrechoRota* anterior = nullptr;
  for (TTrechoRota& t : rota.ListaTrechos) {
    if (Terminado()) return;
    TTrechoRota* q = anterior;
    // Moved on before the skip below, so that a stretch that is passed over still serves as the
    // predecessor of the next one.
    anterior = &t;
    if (t.PossuiGeocode) continue;
    std::string step = "Transversal inicial";
    try {
      if (t.Sequencia == 1) {
        if (t.pontos.size() < 2) throw std::runtime_error("trecho com menos de dois pontos");
        step = "Pontos perpendiculares";
        // The points go in reverse, second then first, so the segment heads towards the start of
        // the stretch, mirroring FaseFim.
        if (auto inicio = Transversal(t, pontosPerpendiculares(t.pontos[1], t.pontos[0]), step))
          t.Inicio = *inicio;
      } else if (!q) {
        // This is the first stretch in the list, yet its sequence is not 1: there is no
        // predecessor to work from, so its start keeps the value it had.
        log_.Adicionar("Inicio do trecho incorreto. Sequencia = " + std::to_string(t.Sequencia));
      } else {
        InicioPorTrechoAnterior(t, *q, log_);
      }
    } catch (const std::exception& e) {
      log_.AdicionarErroCritico(e, "Buscar endereço inicio => " + step, true);
    }
  }
}

// Writes all stretches of the route in one transaction, so an error in one of them undoes the
// whole route's update. The error is logged here and does not reach the caller.
void RouteGeocoder::Salvar(const TRota& rota) {
  std::string step = "Iniciar transação";
  try {
    Iniciar(transaction_);
    fb::Query cmd(nullptr, &transaction_, kSqlAtualizarGeocode);
    for (const TTrechoRota& t : rota.ListaTrechos) {
      step = fmt::format("Trecho ({})", t.Codigo);
      cmd.ParamByName("RUA").SetString(t.Rua);
      cmd.ParamByName("TRANSVERSAL_INICIO").SetString(t.Inicio);
      cmd.ParamByName("TRANSVERSAL_FIM").SetString(t.Fim);
      cmd.ParamByName("CODIGOTRECHO").SetInteger(t.Codigo);
      cmd.ExecQuery();
    }
    step = "Commit";
    transaction_.Commit();
    log_.Adicionar(fmt::format("Dados da Rota ({}) - Salvos com sucesso", rota.Codigo));
  } catch (const std::exception& e) {
    common::ReverterTransacao(&transaction_);
    log_.AdicionarErroCritico(e, "Salvar dados da Rota => " + step, true);
  }
}

// Uses a transaction of its own, after the one in Salvar, so a failed release leaves the saved
// addresses in place.
void RouteGeocoder::Liberar(const TRota& rota) {
  std::string step = "Iniciar transação";
  try {
    Iniciar(transaction_);
    step = "Liberar";
    fb::Query cmd(nullptr, &transaction_, kSqlLiberarRota);
    cmd.ParamByName("CODIGOROTA").SetInteger(rota.Codigo);
    cmd.ExecQuery();
    log_.Adicionar(fmt::format("Rota ({}) - Liberada com sucesso", rota.Codigo));
    step = "Commit";
    transaction_.Commit();
  } catch (const std::exception& e) {
    common::ReverterTransacao(&transaction_);
    log_.AdicionarErroCritico(e, "verificarGeocodeRotas.liberar a Rota => " + step, true);
  }
}

// Works the routes one by one, with the phases in the order they depend on each other. Routes not
// reached because of a stop keep AGUARDANDO_PROCESSAMENTO and are found again by the next listing.
void RouteGeocoder::verificarGeocodeRotas(std::vector<TRota>& rotas) {
  std::string step = "Iniciar";
  try {
    for (std::size_t i = 0; i < rotas.size(); ++i) {
      if (Terminado()) return;
      TRota& rota = rotas[i];
      step = fmt::format("Rota ({})", rota.Codigo);
      log_.Adicionar(fmt::format("[{:02} de {:02}] Iniciar Geocode da Rota({})", i,
                                 rotas.size() - 1, rota.Codigo));
      // One running, the rest waiting: for the first of three routes this reports 1 and 2, while
      // the log line above counts from 0 and shows 00 de 02.
      Contadores(1, static_cast<int>(rotas.size() - i - 1));
      FaseRuas(rota);
      FaseFim(rota);
      FaseInicio(rota);
      Salvar(rota);
      Liberar(rota);
    }
  } catch (const std::exception& e) {
    common::ReverterTransacao(&transaction_);
    log_.AdicionarErroCritico(e, "verificarGeocodeRotas.validar Geocode das Rotas => " + step,
                              true);
  }
}

// Reads the due versions into memory first, so the query is gone before the updates run on the
// same transaction. All versions share one commit: if one fails, all are rolled back, remain
// unprocessed and are read again on the next pass.
void RouteGeocoder::verificarAtivacao(TDateTime agora) {
  std::string step = "Buscar rotas";
  try {
    Iniciar(transaction_);
    struct Versao {
      int32_t codigo;
      TDateTime data;
    };
    std::vector<Versao> versoes;
    {
      fb::DataSet q(nullptr, &transaction_, kSqlRotas);
      q.ParamByName("DATA").SetDateTime(agora);
      q.Open();
      while (!q.Eof()) {
        versoes.push_back({Int(q, "CODIGO"), q.FieldByName("DATA_ATIVACAO").AsDateTime()});
        q.Next();
      }
    }
    log_.Adicionar("Ativando Rotas a partir de " + DataCurta(agora));
    fb::Query desativar(nullptr, &transaction_, kSqlDesativar);
    fb::Query ativar(nullptr, &transaction_, kSqlAtivar);
    for (const Versao& v : versoes) {
      step = fmt::format("Ativar Rota {} Data => {}", v.codigo, DataCurta(v.data));
      log_.Adicionar(step);
      desativar.ParamByName("CODIGOROTA").SetInteger(v.codigo);
      desativar.ParamByName("DATA").SetDateTime(v.data);
      desativar.ExecQuery();
      ativar.ParamByName("CODIGOROTA").SetInteger(v.codigo);
      ativar.ParamByName("DATA").SetDateTime(v.data);
      ativar.ExecQuery();
    }
    step = "Commit";
    transaction_.Commit();
  } catch (const std::exception& e) {
    common::ReverterTransacao(&transaction_);
    log_.AdicionarErroCritico(e, "verificarGeocodeRotas >> " + step, true);
    if (dynamic_cast<const std::bad_alloc*>(&e)) throw;
  }
}

// Activation does not depend on geocoding: it also runs when the list is empty or could not be
// built. An out-of-memory error while listing skips it, since that exception leaves the pass.
void RouteGeocoder::Passagem(TDateTime agora) {
  auto passo = [this](const char* nome) {
    log_.Adicionar(fmt::format("TProcessarRotas.Execute - {}", nome), true, TLogLevel::stDebug);
  };
  passo("criarListaRotasAgendamento");
  std::optional<std::vector<TRota>> rotas = criarListaRotasAgendamento(agora);
  if (!rotas) {
    log_.Adicionar("ListaRotasAgendamento não foi criada!");
  } else if (rotas->empty()) {
    log_.Adicionar("ListaRotasAgendamento vazia!");
  } else {
    log_.Adicionar(fmt::format("verificarGeocodeRotas - Count[{}]", rotas->size()));
    Contadores(0, static_cast<int>(rotas->size()));
    verificarGeocodeRotas(*rotas);
    Contadores(0, 0);
  }
  passo("verificarAtivacao");
  verificarAtivacao(agora);
  Encerrar(transaction_);
}

// The base class is built before the members, so it can still read the parameter that wiring_ then
// moves from; log_ and wait_ use wiring_ instead.
TProcessarRotas::TProcessarRotas(Wiring wiring)
    : TProcessar("TProcessarRotas", *wiring.log, *wiring.clock),
      wiring_(std::move(wiring)),
      log_(*wiring_.log),
      wait_(*wiring_.clock, *wiring_.log) {
  Thread().SetInterval(kIntervalMs);
  log_.Adicionar("Criando TProcessarRotas");
}

TProcessarRotas::~TProcessarRotas() {
  // The thread uses the wait, the counters and the connection, so it has to be stopped before the
  // members are destroyed.
  StopThread();
  log_.Adicionar("* * * * * DESTROY");
}

// Keeps a database that is already set. The setup has to come before Resume, because Run fetches
// the transaction pointer once, at its beginning.
void TProcessarRotas::Start() {
  if (!FIBDataBase) FIBDataBase = wiring_.database();
  InicializarVariaveisBD();
  Resume();
}

void TProcessarRotas::BodyEnded() {
  if (wiring_.end_notice) wiring_.end_notice();
}

// Catches what escapes the loop's own handler in Run, such as an error while the geocoder is being
// set up.
void TProcessarRotas::Execute() {
  try {
    Run();
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "Criar thread Rotas", true);
  }
}

void TProcessarRotas::Finalizar() {
  if (!Thread().StopRequested()) log_.Adicionar("* * * * FINALIZAR!!!!");
  // The stop has to be requested before the wait is answered, because BuscarEndereco looks for it
  // as soon as it wakes.
  Thread().RequestStop();
  // An address being awaited ends at once: the pass sees the stop and leaves.
  if (aguardando_.load()) wait_.Responder("");
}

void TProcessarRotas::AcordarThread() { Thread().Signal(); }

// The answering half of BuscarEndereco: it hands the text to the wait on which the pass is
// blocked.
void TProcessarRotas::ProcessarRespostaMapLink(const TEndereco& endereco) {
  wait_.Responder(endereco.Endereco);
}

void TProcessarRotas::BuscarEnderecoObjeto(double lat, double lon) {
  if (wiring_.geocode && wiring_.broker) {
    common::BuscarEnderecoObjetoDBC(*wiring_.broker, lat, lon);
  } else {
    // Without geocoding or a broker an empty answer is given at once, so the pass does not sit out
    // the time limit for each point.
    wait_.Responder("");
  }
}

// Builds one geocoder for the life of the thread, wired to this object's wait, flag and counters,
// then runs a pass per wake. An exception from a pass is logged and the loop goes back to waiting,
// unless ExcecaoFinalizaThread says it must end the thread.
void TProcessarRotas::Run() {
  Transaction* transaction = FConexao.get();
  RouteGeocoder::Wiring w;
  w.transaction = transaction;
  w.clock = wiring_.clock;
  w.log = &log_;
  w.wait = &wait_;
  w.pedir = [this](double lat, double lon) { BuscarEnderecoObjeto(lat, lon); };
  w.aguardando = &aguardando_;
  w.contadores = [this](int executando, int espera) {
    executando_ = executando;
    espera_ = espera;
  };
  w.espera = wiring_.espera;
  w.terminado = [this] { return Thread().StopRequested(); };
  RouteGeocoder geocoder(std::move(w));

  while (!Thread().StopRequested()) {
    Thread().Wait();
    // The stop may have come during the wait, so it is checked again before a new pass begins.
    if (Thread().StopRequested()) break;
    try {
      geocoder.Passagem(TDateTime::FromLocal(wiring_.clock->Now()));
    } catch (const std::exception& e) {
      // Rolled back here so the next pass does not inherit a half-done transaction.
      common::ReverterTransacao(transaction);
      log_.AdicionarErroCritico(e, "Executar thread. => ", true);
      if (common::ExcecaoFinalizaThread(e)) Terminate();
    }
  }
  common::ReverterTransacao(transaction);
}

std::string TProcessarRotas::Resumo() const {
  return common::ResumoWorker("TProcessarRotas", executando_.load(), espera_.load());
}

}  // namespace quorvel::processes::sectors
