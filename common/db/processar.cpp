#include "common/db/processar.h"

#include <fmt/format.h>

#include <cstdio>

#include "common/db/funcoes_comuns_db.h"
#include "common/log/quorvel_logger.h"

namespace quorvel::processes {
namespace {

using common::TLogLevel;

}  // namespace

TProcessar::TProcessar(std::string nome_classe, common::TQuorvelLogger& log)
    : FLog(&log), nome_classe_(std::move(nome_classe)) {}

TProcessar::~TProcessar() {
  // A subclass that did not call EncerrarThread still gets its thread joined and its
  // connection closed.
  if (thread_.joinable()) {
    terminated_ = true;
    thread_.join();
  }
  if (!closed_) FecharConexao();
}

void TProcessar::Resume() {
  if (thread_.joinable() || closed_) return;
  thread_ = std::jthread([this] { Run(); });
}

void TProcessar::AguardarTermino() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TProcessar::EncerrarThread() {
  if (thread_.joinable()) {
    Finalizar();
    AguardarTermino();
  }
  if (!closed_) {
    try {
      LiberarComandos();
    } catch (const std::exception& e) {
      if (FLog) FLog->AdicionarErroCritico(e, nome_classe_ + ".LiberarComandos", true);
    }
    FecharConexao();
  }
}

void TProcessar::Run() {
  try {
    Execute();
  } catch (const std::exception& e) {
    if (FLog) FLog->AdicionarErroCritico(e, nome_classe_ + ".Execute", true);
  } catch (...) {
    if (FLog) FLog->AdicionarErroCritico(nullptr, nome_classe_ + ".Execute", true);
  }
  terminated_ = true;
  try {
    LiberarComandos();
  } catch (const std::exception& e) {
    if (FLog) FLog->AdicionarErroCritico(e, nome_classe_ + ".LiberarComandos", true);
  }
  FecharConexao();
  finished_ = true;
}

void TProcessar::FecharConexao() {
  closed_ = true;
  auto log = [this](const char* text, TLogLevel level) {
    if (FLog) FLog->Adicionar(text, true, level);
  };
  auto guarded = [this](const char* step, auto&& action) {
    try {
      action();
    } catch (const std::exception& e) {
      if (FLog) FLog->AdicionarErroCritico(e, nome_classe_ + ".Destroy." + step, true);
    }
  };
  log("* * * * * -> DESTROY", TLogLevel::stError);
  if (FIBDataBase) FIBDataBase->SetAutoReconnect(false);
  log("* * * * * -> DESTROY.FecharTransação", TLogLevel::stDebug);
  guarded("FecharTransação", [&] {
    if (FConexao && FConexao->InTransaction()) FConexao->Rollback();
  });
  log("* * * * * -> DESTROY.FecharDataBase", TLogLevel::stDebug);
  guarded("FecharDataBase", [&] {
    if (FIBDataBase && FIBDataBase->Connected()) FIBDataBase->Disconnect();
  });
  log("* * * * * -> DESTROY.LiberarConexao", TLogLevel::stDebug);
  FConexao.reset();
  log("* * * * * -> DESTROY.LiberarDatabase", TLogLevel::stDebug);
  FIBDataBase.reset();
  log("* * * * * <- DESTROY", TLogLevel::stDebug);
  FLog = nullptr;
  finished_ = true;
}

void TProcessar::InicializarVariaveisBD() {
  if (!FIBDataBase) FIBDataBase = common::CriarDatabase();
  SetParametrosConexao(FConexao);
}

void TProcessar::SetParametrosConexao(std::unique_ptr<Transaction>& transacao) {
  if (!transacao) {
    transacao = common::CriarConexao("Thr" + nome_classe_, FIBDataBase.get());
    return;
  }
  if (FLog) FLog->Adicionar("TRANSAÇÃO NÃO INICIALIZADA - VERIFICAR", true, TLogLevel::stError);
}

void TProcessar::AbrirTransacao(Transaction* transacao) {
  if (transacao && !transacao->InTransaction()) transacao->Start();
}

template <class T>
void TProcessar::SetParametrosSelect(std::unique_ptr<T>& consulta, Transaction& transacao,
                                     const std::string& sql, bool clear_params) {
  std::string step;
  try {
    if (!consulta) {
      step = "Criar DataSet";
      consulta = std::make_unique<T>();
      step = "Atribuir DataBase";
      consulta->SetDatabase(FIBDataBase.get());
      step = "Atribuir Transação";
      consulta->SetTransaction(&transacao);
    } else if (consulta->Active()) {
      if (clear_params)
        LimparSelect(consulta, false);
      else
        consulta->Close();
    }
    step = "Atribuir SQL: True";
    consulta->SetSelectSql(sql);
  } catch (const std::exception& e) {
    if (FLog)
      FLog->AdicionarErroCritico(
          e, fmt::format("SetParametrosConsulta(TFIBDataSet).{}  <{}>", step, sql), true);
    consulta.reset();
    throw;
  }
}

void TProcessar::SetParametrosConsulta(std::unique_ptr<DataSet>& consulta, Transaction& transacao,
                                       const std::string& sql) {
  SetParametrosSelect(consulta, transacao, sql, true);
}

void TProcessar::SetParametrosConsulta(std::unique_ptr<ExtendedDataSet>& consulta,
                                       Transaction& transacao, const std::string& sql) {
  SetParametrosSelect(consulta, transacao, sql, false);
}

void TProcessar::SetParametrosConsulta(std::unique_ptr<DataSet>& consulta, Transaction& transacao,
                                       const std::string& sql,
                                       const std::vector<std::string>& nomes,
                                       const std::vector<Value>& valores) {
  std::string step;
  try {
    step = "Criar Consulta";
    SetParametrosConsulta(consulta, transacao, sql);
    step = std::string("Query Criada: ") + (consulta ? "True" : "False");
    step = "Parametrizar Consulta";
    for (int k = 0; k < consulta->ParamCount(); ++k) {
      const auto index = static_cast<size_t>(k);
      step = fmt::format("{} = {}", nomes.at(index),
                         platform::firebird::ValueToText(valores.at(index)));
      consulta->ParamByName(nomes[index]).SetValue(valores[index]);
    }
    step = "Abrir Query";
    consulta->Open();
  } catch (const std::exception& e) {
    if (FLog)
      FLog->AdicionarErroCritico(
          e,
          fmt::format("SetParametrosConsulta(Parametros:{}).{}: {}",
                      static_cast<int>(nomes.size()) - 1, step, sql),
          true);
    consulta.reset();
    throw;
  }
}

void TProcessar::SetParametrosConsulta(std::unique_ptr<Query>& comando, Transaction& transacao,
                                       const std::string& sql) {
  std::string step;
  try {
    if (!comando) {
      step = "Criar DataSet";
      comando = std::make_unique<Query>();
      step = "Atribuir DataBase";
      comando->SetDatabase(FIBDataBase.get());
      step = "Atribuir Transação";
      comando->SetTransaction(&transacao);
    } else if (comando->IsOpen()) {
      comando->Close();
      LimparParametrosComando(comando.get());
    }
    step = "Atribuir SQL: True";
    comando->SetSql(sql);
  } catch (const std::exception& e) {
    if (FLog)
      FLog->AdicionarErroCritico(
          e, fmt::format("SetParametrosConsulta(TFIBQuery).{} | <{}>", step, sql), true);
    comando.reset();
    throw;
  }
}

template <class T>
void TProcessar::LimparSelect(std::unique_ptr<T>& consulta, bool liberar) {
  if (!consulta) return;
  std::string sql;
  try {
    sql = consulta->SelectSql();
    if (consulta->Active()) consulta->Close();
    consulta->ClearParams();
    if (liberar) consulta.reset();
  } catch (const std::exception& e) {
    if (FLog) FLog->AdicionarErroCritico(e, "Erro ao fechar DataSet: " + sql, true);
  }
}

void TProcessar::LimparConsulta(std::unique_ptr<DataSet>& consulta, bool liberar) {
  LimparSelect(consulta, liberar);
}

void TProcessar::LimparConsulta(std::unique_ptr<ExtendedDataSet>& consulta, bool liberar) {
  LimparSelect(consulta, liberar);
}

void TProcessar::LimparConsulta(std::unique_ptr<Query>& comando, bool liberar) {
  if (!comando) return;
  std::string sql;
  try {
    sql = comando->Sql();
    if (comando->IsOpen()) comando->Close();
    LimparParametrosComando(comando.get());
    if (liberar) comando.reset();
  } catch (const std::exception& e) {
    if (FLog) FLog->AdicionarErroCritico(e, "Erro ao fechar query: " + sql, true);
  }
}

void TProcessar::LimparParametrosComando(Query* comando) {
  if (comando) comando->ClearParams();
}

std::string TProcessar::CompletarNome(const std::string& texto) {
  std::string s = texto;
  if (s.size() < 25) s.append(25 - s.size(), '.');
  return s;
}

std::string TProcessar::Resumo() const {
  char counters[64];
  std::snprintf(counters, sizeof counters, ": %.3d [X]; %.3d [W]", FDebug.TotalExecutando.load(),
                FDebug.TotalEspera.load());
  return CompletarNome(nome_classe_) + counters;
}

}  // namespace quorvel::processes
