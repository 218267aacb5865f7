#include "devicedb/lookups/time_zone_list.h"

#include <memory>

#include "platform/firebird/query.h"

namespace quorvel::devicedb {

namespace fb = platform::firebird;

platform::TDateTime TresHorasDoDia(platform::TDateTime momento) {
  platform::DateParts p = momento.ToParts();
  p.hour = 3;
  p.minute = p.second = p.millisecond = 0;
  return platform::TDateTime::FromParts(p);
}

platform::TDateTime TresHorasDoDiaSeguinte(platform::TDateTime momento) {
  return platform::TDateTime(TresHorasDoDia(momento).Value() + 1.0);
}

namespace {

constexpr const char* kSqlEmpresas =
    "SELECT CODIGO, GMT_DEFAULT FROM EMPRESAS WHERE APAGADO = 'F' AND USAR_GMT_OPERACAO = 'F' "
    "ORDER BY CODIGO";
constexpr const char* kSqlFusos =
    "SELECT DATAHORA_INI, DATAHORA_FIM, VALOR, CODIGOFORMA FROM FUSOS_HORARIOS "
    "WHERE CODIGOEMPRESA = :CODIGOEMPRESA AND APAGADO = 'F' ORDER BY DATAHORA_INI NULLS LAST";
constexpr const char* kSqlPontos =
    "SELECT LATITUDE, LONGITUDE FROM FORMAS_COORDENADAS WHERE CODIGOFORMA = :CODIGOFORMA "
    "ORDER BY SEQUENCIA";
constexpr const char* kSqlVeiculos =
    "SELECT DISTINCT D.NUMERO_SERIE, O.CODIGOEMPRESA, O.HORARIOVERAO_SERVIDOR_INICIO, "
    "O.HORARIOVERAO_SERVIDOR_FIM, O.FUSOHORARIO_VERAO, O.FUSOHORARIO_OFICIAL, E.USAR_GMT_OPERACAO "
    "FROM DISPOSITIVOS D "
    "JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = D.CODIGOTIPODISPOSITIVO AND TD.RASTREADOR = 'T' "
    "JOIN VEICULOS_DISPOSITIVOS VD ON VD.CODIGODISPOSITIVO = D.CODIGO AND VD.REMOVIDO = 'F' "
    "JOIN GRUPOSCONTROLE_VEICULOS GCV ON GCV.CODIGODISPOSITIVO = D.CODIGO "
    "AND GCV.CODIGOVEICULO = VD.CODIGOVEICULO "
    "JOIN OPERACOES_TECNOLOGIA OT ON OT.CODIGO = GCV.CODIGOOPERACOES "
    "JOIN OPERACOES O ON O.CODIGO = OT.CODIGOOPERACOES AND O.APAGADO = 'F' "
    "JOIN EMPRESAS E ON E.CODIGO = O.CODIGOEMPRESA "
    "WHERE D.APAGADO = 'F' ORDER BY D.NUMERO_SERIE";

platform::TDateTime DataOuZero(const fb::Field& f) {
  return f.IsNull() ? platform::TDateTime() : f.AsDateTime();
}

}  // namespace

void CarregarListaGMT(fb::Transaction& transacao, TGMT& resultado, std::string& passo) {
  passo = "Carregar MAPAS fuso horario";
  {
    fb::DataSet empresas(nullptr, &transacao, kSqlEmpresas);
    empresas.Open();
    for (; !empresas.Eof(); empresas.Next()) {
      TEmpresaFusoHorario empresa;
      empresa.Codigo = empresas.FieldByName("CODIGO").AsInteger();
      empresa.FusoDefault = empresas.FieldByName("GMT_DEFAULT").AsInteger();
      resultado.ListaEmpresas->Add(std::make_unique<TEmpresaFusoHorario>(empresa));
    }
  }
  fb::DataSet fusos(nullptr, &transacao, kSqlFusos);
  fb::DataSet pontos(nullptr, &transacao, kSqlPontos);
  for (int i = 0; i < resultado.ListaEmpresas->Count(); ++i) {
    TEmpresaFusoHorario& empresa = resultado.ListaEmpresas.Get()[i];
    fusos.Close();
    fusos.ParamByName("CODIGOEMPRESA").SetInteger(empresa.Codigo);
    fusos.Open();
    for (; !fusos.Eof(); fusos.Next()) {
      TFusos fuso;
      if (!fusos.FieldByName("DATAHORA_INI").IsNull()) {
        fuso.DataHoraInicio = fusos.FieldByName("DATAHORA_INI").AsDateTime();
        fuso.DataHoraFim = DataOuZero(fusos.FieldByName("DATAHORA_FIM"));
      }
      fuso.Fuso = fusos.FieldByName("VALOR").AsInteger();
      const fb::Field forma = fusos.FieldByName("CODIGOFORMA");
      if (!forma.IsNull()) {
        pontos.Close();
        pontos.ParamByName("CODIGOFORMA").SetInteger(forma.AsInteger());
        pontos.Open();
        for (; !pontos.Eof(); pontos.Next()) {
          auto ponto = std::make_unique<TPontoLatLon>();
          ponto->Latitude = pontos.FieldByName("LATITUDE").AsInteger();
          ponto->Longitude = pontos.FieldByName("LONGITUDE").AsInteger();
          fuso.ListaPontos->Add(std::move(ponto));
        }
      }
      empresa.Fusos->Add(std::make_unique<TFusos>(fuso));
    }
  }

  passo = "Criar qryVeiculosHorarioGMT - Operacao";
  fb::DataSet veiculos(nullptr, &transacao, kSqlVeiculos);
  veiculos.Open();
  for (; !veiculos.Eof(); veiculos.Next()) {
    TVeiculoFusoHorario v;
    v.NumeroSerie = veiculos.FieldByName("NUMERO_SERIE").AsString();
    v.CodigoEmpresa = veiculos.FieldByName("CODIGOEMPRESA").AsInteger();
    v.UsarGMTOperacao = veiculos.FieldByName("USAR_GMT_OPERACAO").AsString() == "T";
    if (v.UsarGMTOperacao) {
      v.HorarioVeraoInicioAVL = DataOuZero(veiculos.FieldByName("HORARIOVERAO_SERVIDOR_INICIO"));
      v.HorarioVeraoFimAVL = DataOuZero(veiculos.FieldByName("HORARIOVERAO_SERVIDOR_FIM"));
      // The database holds the offsets with the opposite sign.
      v.FusoHorarioOficial = -veiculos.FieldByName("FUSOHORARIO_OFICIAL").AsInteger();
      v.FusoHorarioVerao = -veiculos.FieldByName("FUSOHORARIO_VERAO").AsInteger();
    }
    resultado.ListaVeiculos->Add(std::make_unique<TVeiculoFusoHorario>(v));
  }
}

}  // namespace quorvel::devicedb
