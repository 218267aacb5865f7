/*
 * Writes a downloaded batch of tracking points into the Firebird history tables. Store prepares
 * its statements once, reserves a block of keys, then inserts a history row per accepted point,
 * followed by the detail rows that carry its key. The vehicle record passes running values such as
 * position, odometer, engine hours and tape measure from one point to the next, so points must be
 * handled in list order. Both the vehicle and the batch are changed: gaps in a point are filled
 * from the vehicle. Work is committed at intervals with CommitRetaining; whatever follows the last
 * one is left to the owner of the transaction.
 */
#include "history/storage/point_storage.h"

#include <fmt/format.h>

#include <cmath>

#include "common/geo/distancia_gps.h"
#include "history/storage/date_text.h"

namespace quorvel::history {

namespace fb = platform::firebird;
namespace tw = contracts::Tarnwell_Intf;
using common::TLogLevel;

namespace {

// Advances the generator by the number of points and returns its new value, which is the last key
// of the reserved block. A quantity of 0 reserves nothing.
constexpr const char* kKeysSql =
    "SELECT GEN_ID(GEN_RASTREAMENTO_HISTORICO, COALESCE(:QUANTIDADE, 0)) AS CODIGO FROM "
    "RDB$DATABASE";
constexpr const char* kHistoricoSql =
    " INSERT INTO RASTREAMENTO_HISTORICO    (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA, "
    "DATAHORA_GMT, CONSUMO, IGNICAO, LONGITUDE, LATITUDE, VELOCIDADE,     SINALCELULAR, SINALGPS, "
    "CODIGO_PENDENCIA, PARADO, FRENAGEM, GIROMOTOR, TEMPERATURA, TEMPOMOVIMENTO, CHUVA, "
    "ABERTURA_PORTA,     FECHAMENTO_PORTA, HODOMETRO, HORIMETRO, HODOMETRO_SOBRA, TRENA, "
    "CONSUMO_ABSOLUTO)  VALUES    (:CODIGO, :CODIGOVEICULO, :CODIGODISPOSITIVO, :DATAHORA, "
    ":DATAHORA_GMT, :CONSUMO, :IGNICAO, :LONGITUDE, :LATITUDE, :VELOCIDADE,     :SINALCELULAR, "
    ":SINALGPS, :CODIGO_PENDENCIA, :PARADO, :FRENAGEM, :GIROMOTOR, :TEMPERATURA, :TEMPOMOVIMENTO, "
    ":CHUVA, :ABERTURA_PORTA,     :FECHAMENTO_PORTA, :HODOMETRO, :HORIMETRO, :HODOMETRO_SOBRA, "
    ":TRENA, :CONSUMO_ABSOLUTO)";
constexpr const char* kEventoSql =
    " INSERT INTO ALARMES_TEMPOREAL    (IDENTIFICADOR_TECNOLOGIA, IDENTIFICADOR_EVENTO, "
    "IDENTIFICADOR_DISPOSITIVO, NUMERO_SERIE, DATAHORA, DATAHORA_GMT,     LONGITUDE, LATITUDE, "
    "VELOCIDADE, SINALGPS, DIRECAO, INFORMACAO_ADICIONAL, ORIGEM)  VALUES    "
    "(:IDENTIFICADOR_TECNOLOGIA, :IDENTIFICADOR_EVENTO, :IDENTIFICADOR_DISPOSITIVO, :NUMERO_SERIE, "
    ":DATAHORA, :DATAHORA_GMT,      :LONGITUDE, :LATITUDE, :VELOCIDADE, :SINALGPS, :DIRECAO, "
    ":INFORMACAO_ADICIONAL, 'H')";
// One row holds up to five sensors. Store finds the parameters by building the name from the
// sensor number, so the SENSOR names must keep this form.
constexpr const char* kTemperaturaSql =
    " INSERT INTO RASTREAMENTO_HISTORICO_TEMP  (CODIGOHISTORICO, SENSOR1, SENSOR2, SENSOR3, "
    "SENSOR4, SENSOR5) VALUES  (:CODIGOHISTORICO, :SENSOR1, :SENSOR2, :SENSOR3, :SENSOR4, "
    ":SENSOR5)";
constexpr const char* kRfidSql =
    " INSERT INTO RASTREAMENTO_HISTORICO_RFID     (CODIGO_RASTREAMENTO_HISTORICO, RFID)  VALUES  "
    "   (:CODIGO_RASTREAMENTO_HISTORICO, :RFID)";
constexpr const char* kInfoSql =
    " INSERT INTO RASTREAMENTO_HISTORICO_INFO     (CODIGOHISTORICO, IDENTIFICADOR, VALOR, "
    "UNIDADE_MEDIDA_ID)  VALUES     (:CODIGOHISTORICO, :IDENTIFICADOR, :VALOR, "
    ":UNIDADE_MEDIDA_ID) ";
constexpr const char* kInconformidadeSql =
    " INSERT INTO INCONFORMIDADES_EQUIPAMENTOS    (CODIGO_VEICULO, DATA_HORA, "
    "CODIGO_RASTREAMENTO_HISTORICO, QUANTIDADE_EXCEDIDA)  VALUES    (:CODIGO_VEICULO, :DATA_HORA, "
    ":CODIGO_RASTREAMENTO_HISTORICO, :QUANTIDADE_EXCEDIDA)";

}  // namespace

// Coordinates are whole millionths of a degree, so -23550520 becomes -23.55052. The called
// function takes longitude before latitude, the reverse of this one.
double DistanceMetres(int32_t latitude1, int32_t longitude1, int32_t latitude2,
                      int32_t longitude2) {
  return common::DistanciaPontosGPS(longitude1 / 1000000.0, latitude1 / 1000000.0,
                                    longitude2 / 1000000.0, latitude2 / 1000000.0);
}

PointStorage::PointStorage(fb::Database* database, fb::Transaction& transaction,
                           common::TQuorvelLogger& log)
    : database_(database), transaction_(transaction), log_(log) {}

PointStorage::~PointStorage() = default;

void PointStorage::Prepare() {
  if (keys_) return;
  // Preparing at once makes a statement the database rejects fail here, before Store has reserved
  // a key or written a row.
  auto make = [&](const char* sql) {
    auto q = std::make_unique<fb::Query>(database_, &transaction_, sql);
    q->Prepare();
    return q;
  };
  keys_ = make(kKeysSql);
  historico_ = make(kHistoricoSql);
  evento_ = make(kEventoSql);
  temperatura_ = make(kTemperaturaSql);
  rfid_ = make(kRfidSql);
  info_ = make(kInfoSql);
  inconformidade_ = make(kInconformidadeSql);
}

// Resets the statements but keeps the query objects, so a later Store need not build them again.
// Queries not yet made are skipped, and an error in one is logged without stopping the reset of
// the rest.
void PointStorage::Close() {
  for (auto* q : {keys_.get(), historico_.get(), evento_.get(), temperatura_.get(), rfid_.get(),
                  info_.get(), inconformidade_.get()}) {
    if (!q) continue;
    try {
      if (q->IsOpen()) q->Close();
      q->ClearParams();
    } catch (const std::exception& e) {
      log_.AdicionarErroCritico(e, "PointStorage.Close", false);
    }
  }
}

// Adds one identifier and value pair to the point with this key. With a null unit the measure
// column stays unset; clearing first keeps the unit of an earlier call from slipping in.
void PointStorage::Info(int64_t key, const std::string& identifier, double value,
                        const int32_t* unit) {
  info_->ClearParams();
  info_->ParamByName("CODIGOHISTORICO").SetInt64(key);
  info_->ParamByName("IDENTIFICADOR").SetString(identifier);
  info_->ParamByName("VALOR").SetDouble(value);
  if (unit) info_->ParamByName("UNIDADE_MEDIDA_ID").SetInteger(*unit);
  info_->ExecQuery();
}

void PointStorage::Store(TVeiculoBaixaHistoricoLog& v, THistoricoRastreamento& batch,
                         platform::TDateTime limit, int32_t km_cut,
                         const std::function<bool()>& stopped) {
  Prepare();
  auto& points = batch.GetPontosLista();
  // The count fixes both the size of the key block and the offset of a point within it, so the
  // list must not change length during the pass.
  const int n = points.Count();
  log_.AdicionarFmt(false, TLogLevel::stDebug, "Gerar {} chaves para pontos a serem inseridos", n);
  keys_->ClearParams();
  keys_->ParamByName("QUANTIDADE").SetInteger(n);
  keys_->ExecQuery();
  const int64_t last_key = keys_->FieldByName("CODIGO").AsInt64();
  keys_->Close();

  double distance = 0;  // of the previous point of this pass when none can be computed
  for (int i = 0; i < n; ++i) {
    // Checked between points only, so a stop never leaves a point with part of its rows. Keys not
    // yet used are simply lost.
    if (stopped && stopped()) break;
    // With 3 points and a last key of 103, the points get 101, 102 and 103. A rejected point still
    // uses up its number, which keeps the rest tied to their list position.
    const int64_t key = last_key - n + 1 + i;
    // Several parameters below are set only under a condition, so without this a point would
    // inherit values from the one before it.
    historico_->ClearParams();
    inconformidade_->ClearParams();
    v.IDPacote = batch.IDPacotes;
    tw::TPontosBaixaRastreamento& p = points[i];

    // A point dated exactly at the limit is refused too. It leaves the vehicle's position and
    // counters alone, so the next distance is measured from the last accepted point.
    if (p.DataHora >= limit) {
      log_.AdicionarFmt(false, TLogLevel::stWarning,
                        "Registro NÃO Inserido :: Registro[{}] Veiculo[{}] Dispositivo[{}] "
                        "DataHora[{}] Latitude[{}] Longitude[{}] < Tempo [Tempo]",
                        i + 1, v.CodigoVeiculo, v.CodigoDispositivo, DateText(p.DataHora),
                        p.Latitude, p.Longitude);
    } else {
      // Keeps the log short: for 120 points it reports indexes 0, 50, 100 and 119.
      if (i % 50 == 0 || i == n - 1)
        log_.AdicionarFmt(false, TLogLevel::stDebug,
                          "{:03}º Registro Inserido : Veiculo[{}] Dispositivo[{}] Chave[{}] "
                          "DataHora[{}] Latitude[{}] Longitude[{}]",
                          i, v.CodigoVeiculo, v.CodigoDispositivo, key, DateText(p.DataHora),
                          p.Latitude, p.Longitude);
      p.Codigo = static_cast<int32_t>(key);
      auto& h = *historico_;
      h.ParamByName("CODIGO").SetInt64(key);
      h.ParamByName("CODIGOVEICULO").SetInteger(v.CodigoVeiculo);
      h.ParamByName("CODIGODISPOSITIVO").SetInteger(v.CodigoDispositivo);
      h.ParamByName("CODIGO_PENDENCIA").SetInteger(batch.CodPendencia);
      h.ParamByName("DATAHORA").SetDateTime(p.DataHora);
      h.ParamByName("DATAHORA_GMT").SetDateTime(p.DataHoraGMT);
      h.ParamByName("LATITUDE").SetInteger(p.Latitude);
      h.ParamByName("LONGITUDE").SetInteger(p.Longitude);
      h.ParamByName("CONSUMO").SetString(p.Consumo);
      h.ParamByName("IGNICAO").SetString(p.Ignicao);
      h.ParamByName("PARADO").SetString(p.Parado);
      h.ParamByName("CHUVA").SetString(p.Chuva);
      h.ParamByName("SINALCELULAR").SetInteger(p.SinalCelular);
      h.ParamByName("SINALGPS").SetInteger(p.SinalGPS);
      h.ParamByName("TEMPOMOVIMENTO").SetDateTime(p.TempoMovimento);
      h.ParamByName("VELOCIDADE").SetInteger(p.Velocidade);
      h.ParamByName("ABERTURA_PORTA").SetString(p.AberturaPorta);
      h.ParamByName("FECHAMENTO_PORTA").SetString(p.FechamentoPorta);

      // Zero is a valid tape reading; a negative value means none. In that case the vehicle's last
      // reading is used, but only if its GMT time shows that one was ever recorded.
      if (p.Trena >= 0)
        h.ParamByName("TRENA").SetInteger(p.Trena);
      else if (v.DataHoraTrenaGMT.Value() > 0)
        h.ParamByName("TRENA").SetInteger(v.UltimaTrena);
      if (p.ConsumoAbsoluto >= 1)
        h.ParamByName("CONSUMO_ABSOLUTO").SetInteger(p.ConsumoAbsoluto);
      else if (v.ConsumoAbsolutoAnterior >= 1)
        h.ParamByName("CONSUMO_ABSOLUTO").SetInteger(v.ConsumoAbsolutoAnterior);
      // Values below these bounds count as no reading, and the column is left unset.
      if (p.Frenagem >= 0) h.ParamByName("FRENAGEM").SetInteger(p.Frenagem);
      if (p.GiroMotor >= 0) h.ParamByName("GIROMOTOR").SetInteger(p.GiroMotor);
      if (p.Temperatura >= -40) h.ParamByName("TEMPERATURA").SetDouble(p.Temperatura);

      // Distance from the vehicle's last position, and the inconformity past the limit.
      const bool has_position = v.Latitude != 0 && v.Longitude != 0;
      // Must run before the vehicle takes over this point's coordinates further down, or the
      // distance would come out as zero. A zero latitude or longitude counts as no position.
      if (has_position) distance = DistanceMetres(v.Latitude, v.Longitude, p.Latitude, p.Longitude);
      if (distance > km_cut) {
        auto& c = *inconformidade_;
        c.ParamByName("CODIGO_VEICULO").SetInteger(v.CodigoVeiculo);
        c.ParamByName("DATA_HORA").SetDateTime(p.DataHora);
        c.ParamByName("CODIGO_RASTREAMENTO_HISTORICO").SetInt64(key);
        c.ParamByName("QUANTIDADE_EXCEDIDA").SetDouble(distance);
        // Inserted ahead of the history row whose key it holds; both belong to the same
        // transaction.
        c.ExecQuery();
      }

      // Odometer, in metres.
      bool has_total = false;
      int64_t total = 0;
      // An absolute reading wins and becomes the new base. A relative one is added to that base
      // without moving it, so relative values count from the last absolute reading. Failing both,
      // the distance just computed extends the running odometer, provided it has reached 1 km.
      if (p.Hodometro > 0) {
        v.HodometroAbsoluto = p.Hodometro;
        total = p.Hodometro;
        has_total = true;
      } else if (p.HodometroRelativo >= 0) {
        total = v.HodometroAbsoluto + p.HodometroRelativo;
        has_total = true;
      } else if (has_position && v.Hodometro >= 1) {
        // For example 120 km with 900 m over and a distance of 250.7 m gives 121150, split below
        // into 121 km and 150 m.
        total = static_cast<int64_t>(v.Hodometro) * 1000 + v.HodometroSobra +
                static_cast<int64_t>(std::trunc(distance));
        has_total = true;
      }
      if (has_total) {
        v.Hodometro = static_cast<int32_t>(total / 1000);
        v.HodometroSobra = static_cast<int32_t>(total % 1000);
      }

      // From here on the vehicle stands at this point, so later tests of v.Latitude and
      // v.Longitude look at the point's own coordinates.
      v.Latitude = p.Latitude;
      v.Longitude = p.Longitude;
      if (v.Hodometro >= 1) {
        h.ParamByName("HODOMETRO").SetInteger(v.Hodometro);
        h.ParamByName("HODOMETRO_SOBRA").SetInteger(v.HodometroSobra);
      }
      v.DataHoraBaixaHistorico = p.DataHoraGMT;
      v.Ignicao = p.Ignicao == "T";

      // Engine hours: the vehicle keeps seconds, the row minutes.
      if (p.Horimetro >= 1) {
        h.ParamByName("HORIMETRO").SetInteger(p.Horimetro);
        v.Horimetro = p.Horimetro * 60;
        v.DataHoraBaseHorimetro = v.DataHoraBaixaHistorico;
        v.HorimetroBase = v.Horimetro;
      } else if (v.Latitude != 0 && v.Longitude != 0 && v.Horimetro >= 1) {
        v.Horimetro = static_cast<int32_t>(SecondsBetween(p.DataHoraGMT, v.DataHoraBaseHorimetro) +
                                           v.HorimetroBase);
        h.ParamByName("HORIMETRO").SetInteger(v.Horimetro / 60);
      }
      // Runs before the detail rows, which refer to this row's key.
      h.ExecQuery();

      // Rows that hang on the point's key.
      auto& rfids = p.GetRFIDs();
      for (int r = 0; r < rfids.Count(); ++r) {
        rfid_->ClearParams();
        rfid_->ParamByName("CODIGO_RASTREAMENTO_HISTORICO").SetInt64(key);
        rfid_->ParamByName("RFID").SetString(rfids[r]);
        rfid_->ExecQuery();
      }
      const auto& peso = p.GetPeso();
      if (!peso.Identificador.empty()) Info(key, peso.Identificador, peso.Valor, &peso.Unidade_Medida);
      // Info rows are written only for values the point itself brought, never for those carried
      // over from the vehicle. The row takes kilometres with decimals; afterwards the point holds
      // whole kilometres and the metres left over, 123456 becoming 123 and 456.
      if (p.Hodometro > 0) {
        Info(key, "46", static_cast<double>(p.Hodometro) / 1000.0);
        p.Hodometro = v.Hodometro;
        p.HodometroSobra = v.HodometroSobra;
      }
      // The test must come before the fallback, which overwrites the point's value with the
      // vehicle's minutes and would make it look like a reading.
      if (p.Horimetro >= 1)
        Info(key, "47", p.Horimetro);
      else
        p.Horimetro = v.Horimetro / 60;
      if (p.Trena >= 0) {
        Info(key, "51", p.Trena);
        // Done after the history row, so that row's fallback could still see the previous reading.
        // Passing false moves the former key to CodigoTrenaAnterior, which lets PacoteAlterado
        // tell that a new reading came in.
        v.AtualizarInfoPacote(static_cast<int32_t>(key), p.Trena, p.DataHora, p.DataHoraGMT,
                              false);
      } else {
        p.Trena = v.UltimaTrena;
      }
      if (p.ConsumoAbsoluto >= 1) {
        Info(key, "52", p.ConsumoAbsoluto);
        v.ConsumoAbsolutoAnterior = p.ConsumoAbsoluto;
      } else if (v.ConsumoAbsolutoAnterior >= 1) {
        p.ConsumoAbsoluto = v.ConsumoAbsolutoAnterior;
      }
      // An unknown status takes the vehicle's last known one, and no info row is written for it.
      if (p.EmColeta != tw::TInfoStatusColeta::Desconhecido) {
        Info(key, "48", static_cast<double>(p.EmColeta));
        v.EmColeta = p.EmColeta == tw::TInfoStatusColeta::EmColeta;
      } else {
        p.EmColeta = v.EmColeta ? tw::TInfoStatusColeta::EmColeta : tw::TInfoStatusColeta::SemColeta;
      }
      const auto& eventos = p.GetEventos();
      for (int e = 0; e < eventos.Count(); ++e) {
        auto& q = *evento_;
        q.ClearParams();
        q.ParamByName("DATAHORA").SetDateTime(p.DataHora);
        q.ParamByName("DATAHORA_GMT").SetDateTime(p.DataHoraGMT);
        q.ParamByName("DIRECAO").SetInteger(0);
        q.ParamByName("LATITUDE").SetInteger(p.Latitude);
        q.ParamByName("LONGITUDE").SetInteger(p.Longitude);
        q.ParamByName("VELOCIDADE").SetInteger(p.Velocidade);
        q.ParamByName("SINALGPS").SetInteger(p.SinalGPS);
        q.ParamByName("NUMERO_SERIE").SetString(batch.NumeroSerie);
        q.ParamByName("IDENTIFICADOR_DISPOSITIVO").SetString("00");
        q.ParamByName("IDENTIFICADOR_TECNOLOGIA").SetString("10");
        q.ParamByName("IDENTIFICADOR_EVENTO").SetString(std::to_string(eventos[e]));
        // The alarm row has no key column for the point, so the point's key travels as text in the
        // additional information.
        q.ParamByName("INFORMACAO_ADICIONAL").SetString(std::to_string(key));
        q.ExecQuery();
      }
      const auto& sensores = p.GetSensoresTemperatura();
      if (sensores.Count() > 0) {
        log_.AdicionarFmt(false, TLogLevel::stDebug,
                          "[{}] Salvando {} informações de temperatura às {} [ID={}]",
                          batch.NumeroSerie, sensores.Count(), DateText(p.DataHora), key);
        auto& q = *temperatura_;
        q.ClearParams();
        q.ParamByName("CODIGOHISTORICO").SetInt64(key);
        for (int s = 0; s < sensores.Count(); ++s) {
          const auto& sensor = sensores[s];
          // The parameter is looked up by number, so a sensor numbered 7 finds none and is
          // skipped. Readings come in tenths of a degree: 235 on sensor 2 is stored as 23.5 in
          // SENSOR2.
          if (auto* param = q.FindParam(fmt::format("SENSOR{}", sensor.NumeroSensor)))
            param->SetDouble(sensor.TemperaturaSensor / 10.0);
        }
        q.ExecQuery();
      }
    }
    // Counts list positions, including refused points, and skips index 0, which would otherwise
    // commit after a single point. CommitRetaining keeps the transaction open, so the prepared
    // statements go on working. The callback runs after the commit and gets the index of the last
    // point it covers.
    if (i >= 1 && i % kPointsPerCommitRetaining == 0) {
      log_.Adicionar("CommitRetaining", false, TLogLevel::stDebug);
      transaction_.CommitRetaining();
      if (on_commit_retaining) on_commit_retaining(i);
    }
  }
}

}  // namespace quorvel::history
