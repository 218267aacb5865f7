#pragma once
// The macro download worker: stores the answered functions that keyboard terminals send in
// numbered packets, with their fields in the customer tables the macro configuration names, the
// ERP export rows, valid values with their sub-groups and status scripts, and the sectors key
// fields open. A packet out of sequence asks the terminal for its stored macros ("MC1"); queued
// download requests become "OBM" commands.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "contracts/generated/Tarnwell_Intf.h"
#include "devicedb/frame/dm_principal.h"
#include "devicedb/processors/macro_download_rules.h"
#include "devicedb/processors/macro_processor.h"

namespace quorvel::devicedb {

struct MacroDownloadServices : MacroServices {
  // [Configuracoes] ProcessaMacrosDataAnterior: functions not later than the last stored one
  // are stored all the same.
  bool processa_macros_data_anterior = false;
};

class TProcessarMacrosInserirBaixa final : public TProcessarMacros, public FirmwareVersionHolder {
 public:
  using TBaixaMacros = contracts::Tarnwell_Intf::TBaixaMacros;
  using ListaFuncoes = contracts::Tarnwell_Intf::ListaFuncoes;
  using TMacros_Funcoes = contracts::Tarnwell_Intf::TMacros_Funcoes;
  using TMacros_Campos = contracts::Tarnwell_Intf::TMacros_Campos;
  using ListaCampos = contracts::Tarnwell_Intf::ListaCampos;

  TProcessarMacrosInserirBaixa(WorkerEnvironment environment, MacroDownloadServices services);
  ~TProcessarMacrosInserirBaixa() override;

  void AddRequestItem(RequestItem item) override;
  void InserirBaixaMacros(const ListaFuncoes& Macros, const std::string& NumeroSerie,
                          const std::string& IdentificadorDispositivo,
                          const std::string& Tecnologia, bool TipoBaixa);
  // Waits for the next cycle: it does not wake the worker.
  void InserirComandoMacros(const std::string& NumeroSerie,
                            const std::string& IdentificadorDispositivo,
                            const std::string& IdentificadorTecnologia,
                            const std::string& Descricao, const std::string& TunelOrigem);
  void AtualizarVersaoFW_Key(const std::string& NumeroSerie, const std::string& Versao) override;

 protected:
  void Processar() override;
  void CarregarVeiculos() override;

 private:
  struct PendingCommand {
    std::string NumeroSerie, IdentificadorDispositivo, IdentificadorTecnologia, Descricao,
        TunelOrigem;
  };
  struct Identification {
    int32_t codigo_macro = 0;  // the tree in force
    std::optional<int32_t> ultimo_pacote_macro;
  };
  // A parameter row of a function or a sub-group.
  struct ParameterRow {
    int32_t codigo = 0;
    std::string descricao, tabela, campo_tabela, tipo, chave_estrangeira, empresa;
    bool campo_chave = false;
    bool exporta = false;
  };
  // What one function in work passes down.
  struct FunctionContext {
    const TBaixaMacros* packet = nullptr;
    const TMacros_Funcoes* function = nullptr;
    MacroVehicle vehicle;
    int64_t key = 0;            // MCR_FUNCOES
    int32_t codigo_macro = 0;   // the tree
    int32_t codigo_funcao = 0;  // OPERACOESMACROS_FUNCOES
    std::string pk;
  };
  struct Column {
    const ParameterRow* row = nullptr;
    const TMacros_Campos* field = nullptr;
  };

  void ProcessarComandos(std::vector<PendingCommand> commands);
  void ProcessarPacote(const TBaixaMacros& packet, std::string& step);
  std::optional<Identification> Identificar(const std::string& serial);
  void ProcessarFuncao(const TBaixaMacros& packet, const TMacros_Funcoes& function,
                       int32_t codigo_macro, MacroVehicle& vehicle, int index, int count);
  std::vector<ParameterRow> LerParametros(int32_t codigo_macro, int32_t codigo_funcao,
                                          std::optional<int32_t> valor_valido);
  // Adds the export row of a column when the operation exports it.
  void ExportarColuna(const FunctionContext& context, const ParameterRow& row,
                      const std::string& text);
  using TNotificacaoColetor = contracts::TipoGeoReferenciamento_Intf::TNotificacaoColetor;
  void InserirCampos(const FunctionContext& context, const std::string& table,
                     const std::vector<Column>& columns, TNotificacaoColetor& notification);
  void ProcurarValorValido(const FunctionContext& context, const ParameterRow& row,
                           const TMacros_Campos& field, TNotificacaoColetor& notification);
  void IniciarSetor(const FunctionContext& context, const std::string& controle);
  void IniciarSetorCliente(const FunctionContext& context, const CustomerSector& sector);
  void ZerarIdPacoteMacro(const std::string& serial);
  void RequestDownload(const TBaixaMacros& packet, MacroVehicle& vehicle);
  // The columns of the tables named, read from the database's own catalogue once per cycle.
  const TableColumns& KnownColumns(const std::string& table);

  MacroDownloadServices download_services_;
  InputList<TBaixaMacros> packets_;
  InputList<PendingCommand> commands_;
  std::mutex firmware_mutex_;
  std::map<std::string, std::string> firmware_;  // keyboard firmware reported, by serial

  // Per cycle and packet, worker thread only.
  TableColumns known_columns_;
  std::set<std::string> looked_up_tables_;
  MacroServices::ListaNotificacaoColetor notifications_;
  std::vector<TSetor> sectors_;         // to the batching sender after the commit
  std::vector<SectorReport> statuses_;  // likewise
  CustomerSectorFields customer_fields_;
  bool exported_ = false;
};

}  // namespace quorvel::devicedb
