// The worker base's database work: its own connection (closed when the worker ends), its
// transaction made once, and prepared queries with parameters by name.
#include <gtest/gtest.h>

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/workers/processar.h"
#include "devicedb/workers/tests/worker_test_support.h"
#include "platform/process/program_path.h"
#include "testing/db/program_fixture.h"

namespace quorvel::devicedb {
namespace {

namespace fb = platform::firebird;

class TrabalhadorBanco : public TProcessar {
 public:
  explicit TrabalhadorBanco(WorkerEnvironment a) : TProcessar(std::move(a), "TTrabalhadorBanco") {}
  ~TrabalhadorBanco() override {
    Finalizar();
    Join();
  }
  std::atomic<bool> feito{false};
  std::string erro_faltando;
  bool consulta_vazia_apos_erro = false;
  std::vector<std::string> series;
  bool conectado_no_passe = false;
  int total_extendida = -1;
  bool mesma_extendida = false;
  fb::Database* banco = nullptr;
  fb::Transaction* primeira = nullptr;
  fb::Transaction* depois_da_segunda = nullptr;

 protected:
  void Processar() override {
    banco = FIBDataBase();
    SetParametrosConexao(transacao_);
    primeira = transacao_.get();
    SetParametrosConexao(transacao_);  // logs and keeps the first
    depois_da_segunda = transacao_.get();
    AbrirTransacao(*transacao_);
    conectado_no_passe = banco->Connected();
    const std::string sql =
        "SELECT NUMERO_SERIE FROM DISPOSITIVOS WHERE CODIGOTIPODISPOSITIVO = :TIPO "
        "AND APAGADO = :APAGADO ORDER BY NUMERO_SERIE";
    try {
      SetParametrosConsulta(consulta_, *transacao_, sql, {"TIPO"}, {fb::Value(int64_t{1})});
    } catch (const std::exception& e) {
      erro_faltando = e.what();
      consulta_vazia_apos_erro = consulta_ == nullptr;
    }
    // Names are matched by name, in any order.
    SetParametrosConsulta(consulta_, *transacao_, sql, {"APAGADO", "TIPO"},
                          {fb::Value(std::string("F")), fb::Value(int64_t{1})});
    for (; !consulta_->Eof(); consulta_->Next())
      series.push_back(consulta_->FieldByName("NUMERO_SERIE").AsString());
    LimparConsulta(consulta_.get());
    // The extended data set: made once, closed before it takes new text while open.
    SetParametrosConsulta(extendida_, *transacao_, "SELECT COUNT(*) AS N FROM DISPOSITIVOS");
    extendida_->Open();
    fb::ExtendedDataSet* primeira_extendida = extendida_.get();
    SetParametrosConsulta(extendida_, *transacao_,
                          "SELECT COUNT(*) AS N FROM DISPOSITIVOS WHERE APAGADO = 'F'");
    extendida_->Open();
    total_extendida = extendida_->FieldByName("N").AsInteger();
    mesma_extendida = extendida_.get() == primeira_extendida;
    LimparConsulta(extendida_.get());
    transacao_->Commit();
    feito = true;
  }
  void FreeResources() override {
    consulta_.reset();
    extendida_.reset();
    transacao_.reset();
  }

 private:
  std::unique_ptr<fb::Transaction> transacao_;
  std::unique_ptr<fb::DataSet> consulta_;
  std::unique_ptr<fb::ExtendedDataSet> extendida_;
};

class ProcessarDbTest : public testing::ProgramDatabaseTest {
 protected:
  ProcessarDbTest() : ProgramDatabaseTest("qv_processar_db") {}
};

TEST_F(ProcessarDbTest, AWorkerUsesItsOwnConnectionAndClosesItWhenItEnds) {
  Db().Execute("INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')");
  Db().Execute("INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA) VALUES (1, '00', 1)");
  Db().Execute("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (1, 'B2', 1)");
  Db().Execute("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (2, 'A1', 1)");
  Db().Execute("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, APAGADO) VALUES (3, 'C3', 1, 'T')");

  log_.SetDiretorio("Logs/Tarnwell/");
  log_.SetPrefixo("LogServidorDB_");
  WorkerEnvironment a;
  a.main_log = &log_;
  a.make_database = [&] { return std::make_unique<fb::Database>(Db().Settings()); };
  {
    auto w = TProcessar::Create<TrabalhadorBanco>(std::move(a), 0);
    ASSERT_TRUE(test::WaitFor([&] { return w->feito.load() || w->Ended(); }));
    ASSERT_TRUE(w->feito);
    EXPECT_TRUE(w->conectado_no_passe);
    EXPECT_EQ(w->series, (std::vector<std::string>{"A1", "B2"}));
    EXPECT_EQ(w->primeira, w->depois_da_segunda);
    EXPECT_EQ(w->total_extendida, 2);
    EXPECT_TRUE(w->mesma_extendida);
    EXPECT_TRUE(w->consulta_vazia_apos_erro);
    EXPECT_FALSE(w->erro_faltando.empty());
    const std::string log =
        test::ReadLogs(ProgramPath() / "Logs" / "Tarnwell", "TTrabalhadorBanco_");
    EXPECT_NE(log.find("TRANSAÇÃO NÃO INICIALIZADA - VERIFICAR"), std::string::npos) << log;
    EXPECT_NE(log.find("Erro em (SetParametrosConsulta(Parametros:0)."), std::string::npos) << log;

    w->Finalizar();
    w->Join();
    EXPECT_FALSE(w->banco->Connected());
  }
}

}  // namespace
}  // namespace quorvel::devicedb
