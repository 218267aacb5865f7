# mistrel's sector thread: a demo vehicle drives a route of three checkpoints.
# Sector 900 "Rota Demo" has an active route with three checkpoints about 550 m apart on one
# meridian; vehicle DEM0R01 (tracker A0030001) has an open execution of it since a few minutes
# ago. The drive is sent as a device server sends it: the history to pellith
# ("InserirBaixaRastreamento"), the latest position to corvane ("InformarDadosPeriodico"); how far
# the device has reported (its terminal's last form packet) is written to the database by hand.
# mistrel's periodic-position pump hands each position to the sector thread, which reads the new
# history and burns the checkpoints passed. Look at: the console's "Setores (progresso)" line,
# SETORES_CUMPRIMENTO_PACMAN (ORDEM_CUMPRIDO 1, 2, 3) and "InformaCumprimentoSetor" on DBClient.
say "a demo route: sector 900 with three checkpoints and an open execution for vehicle DEM0R01"
ROUTE_TIMES=$(python3 - <<'PY'
from datetime import datetime, timedelta
start = datetime.now().replace(second=0, microsecond=0) - timedelta(minutes=12)
print(start.strftime('%Y-%m-%d %H:%M:%S'), (start - timedelta(hours=1)).strftime('%Y-%m-%d %H:%M:%S'))
PY
)
ROUTE_START=${ROUTE_TIMES:0:19}; ROUTE_BEFORE=${ROUTE_TIMES:20:19}
sql <<SQL
UPDATE OR INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (300, 'A0030001', 1) MATCHING (CODIGO);
UPDATE OR INSERT INTO VEICULOS (CODIGO, PLACA, IDENTIFICADOR, CODIGOEMPRESA) VALUES (300, 'DEM0R01', 'DEM0R01', 1) MATCHING (CODIGO);
UPDATE OR INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, CODIGOAVLS) VALUES (300, 300, 300, 0) MATCHING (CODIGO);
UPDATE OR INSERT INTO DISPOSITIVOS_INFO_HISTORICOS (CODIGODISPOSITIVO, ULTIMO_PACOTE_PERIODICO, DATAHORA_ULTIMO_HISTORICO) VALUES (300, 10, '$ROUTE_BEFORE') MATCHING (CODIGODISPOSITIVO);
INSERT INTO SETORES (CODIGO, DESCRICAO, VERIFICA_PACMAN, VERIFICA_INCONFORMIDADE) VALUES (900, 'Rota Demo', 'T', 'T');
INSERT INTO SETORES_ROTAS (CODIGO, CODIGOSETOR, ATIVO, PROCESSADO) VALUES (900, 900, 'T', 'T');
INSERT INTO SETORES_ROTAS_TRECHOS (CODIGO, CODIGOROTA, DISTANCIA) VALUES (901, 900, 550);
INSERT INTO SETORES_ROTAS_TRECHOS (CODIGO, CODIGOROTA, DISTANCIA) VALUES (902, 900, 550);
INSERT INTO SETORES_ROTAS_TRECHOS (CODIGO, CODIGOROTA, DISTANCIA) VALUES (903, 900, 550);
INSERT INTO SETORES_ROTAS_PACMAN (CODIGO, CODIGOROTA, CODIGOTRECHO, SEQUENCIA, LATITUDE, LONGITUDE, RAIO, RUA) VALUES (901, 900, 901, 1, -23600000, -46700000, 30, 'Rua Um');
INSERT INTO SETORES_ROTAS_PACMAN (CODIGO, CODIGOROTA, CODIGOTRECHO, SEQUENCIA, LATITUDE, LONGITUDE, RAIO, RUA) VALUES (902, 900, 902, 2, -23595000, -46700000, 30, 'Rua Dois');
INSERT INTO SETORES_ROTAS_PACMAN (CODIGO, CODIGOROTA, CODIGOTRECHO, SEQUENCIA, LATITUDE, LONGITUDE, RAIO, RUA) VALUES (903, 900, 903, 3, -23590000, -46700000, 30, 'Rua Três');
INSERT INTO SETORES_REALIZADOS (CODIGO, CODIGOSETOR, CODIGOVEICULO, CONTROLE, DATA_EXECUCAO, DATAHORA_INICIO) VALUES (900, 900, 300, 'DEMO-900', '${ROUTE_START:0:10}', '$ROUTE_START');
INSERT INTO SETORES_COLETA (CODIGOSETORREALIZADO, DATAHORA_INICIO) VALUES (900, '$ROUTE_START');
COMMIT;
SQL
# corvane and pellith reload their vehicle lists, so that the new tracker is known.
request --wait 0 AtualizarVeiculo '{}' || true
request --to TarnwellHistorico --wait 0 AtualizarVeiculo '{}' || true

say "mistrel restarts with its sector thread on (Setores=T in $PROC/ConfigQuorvelServers.dat)"
if grep -qi '^Setores=' "$PROC/ConfigQuorvelServers.dat" 2>/dev/null; then
  sed -i 's/^[Ss][Ee][Tt][Oo][Rr][Ee][Ss]=.*/Setores=T/' "$PROC/ConfigQuorvelServers.dat"
else
  printf '[HABILITADO]\nSetores=T\n' >>"$PROC/ConfigQuorvelServers.dat"
fi
SECTOR_SKIP=$(cat "$PLOG_DIR"/LogSetores_*.log 2>/dev/null | wc -l)
restart_mistrel
for _ in $(seq 1 300); do
  cat "$PLOG_DIR"/LogSetores_*.log 2>/dev/null | tail -n +$((SECTOR_SKIP + 1)) | grep -q "Total de Setores em aberto" && break; sleep 0.1
done
cat "$PLOG_DIR"/LogSetores_*.log 2>/dev/null | tail -n +$((SECTOR_SKIP + 1)) | grep -h "Total de Setores em aberto" | tail -n 1
"$BUILD/testing/peers/device_server/qv-listen" --port "$STOMP_PORT" --topic DBClient --seconds 400 >"$PROC/dbclient.out" 2>&1 &
listener=$!

# One leg of the drive: packet N, the checkpoints burned after it, then history points as
# <minutes after the start>:<latitude>.
route_leg() {
  local packet=$1 burned=$2; shift 2
  local bodies
  bodies=$(python3 - "$ROUTE_START" "$packet" "$@" <<'PY'
import json, sys
from datetime import datetime, timedelta, timezone
start = datetime.strptime(sys.argv[1], '%Y-%m-%d %H:%M:%S')
offset = datetime.now(timezone.utc).astimezone().utcoffset()
day = lambda t: (t - datetime(1899, 12, 30)).total_seconds() / 86400
legs = [(int(m), int(lat)) for m, lat in (a.split(':') for a in sys.argv[3:])]
points = [{"DataHora": day(start + timedelta(minutes=m)), "DataHoraGMT": day(start + timedelta(minutes=m) - offset),
           "Latitude": lat, "Longitude": -46700000, "Velocidade": 30, "Ignicao": "T", "HodometroRelativo": -1,
           "Trena": -1, "Frenagem": -1, "GiroMotor": -1, "Temperatura": -100} for m, lat in legs]
last = points[-1]
end = start + timedelta(minutes=legs[-1][0])
print(json.dumps({"NumeroSerie": "A0030001", "Dispositivo": "00", "Tecnologia": "10", "IdPacotes": int(sys.argv[2]),
                  "CodPendencia": 0, "Versao": 0, "TipoBaixa": False, "Pontos": points}))
print(json.dumps({"NumeroSerie": "A0030001", "Tecnologia": "10", "Parado": False, "Status": True, "PossuiHistorico": False,
                  "Posicao": {"DataHora": last["DataHora"], "DataHoraGMT": last["DataHoraGMT"], "Latitude": last["Latitude"],
                              "Longitude": -46700000, "Velocidade": 30, "Direcao": 0, "SinalGPS": 9, "SinalCelular": 20,
                              "Hodometro": -1, "Horimetro": 0, "Parado": "False", "CRC_Veiculo": 0, "Tipo": "P"}}))
print(end.strftime('%Y-%m-%d %H:%M:%S'), (end - offset).strftime('%Y-%m-%d %H:%M:%S'))
PY
)
  local batch position status
  batch=$(sed -n 1p <<<"$bodies"); position=$(sed -n 2p <<<"$bodies"); status=$(sed -n 3p <<<"$bodies")
  request --to TarnwellHistorico --wait 0 InserirBaixaRastreamento "$batch" || true
  sleep 2
  sql <<SQL
UPDATE OR INSERT INTO TABELAS_REPOSITORIO (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA, DATAHORA_GMT) VALUES (900000 + $packet, 300, 300, '${status:0:19}', '${status:20:19}') MATCHING (CODIGO);
UPDATE OR INSERT INTO DISPOSITIVOS_INFO_MACROS (CODIGODISPOSITIVO, DATAHORA_ULTIMO_PACOTE_TR) VALUES (300, '${status:20:19}') MATCHING (CODIGODISPOSITIVO);
COMMIT;
SQL
  request --wait 0 InformarDadosPeriodico "$position" || true
  # The periodic-position pump reads corvane's buffer once a minute ([PERIODICOS] MinutosEntreVerificacao).
  for _ in $(seq 1 90); do
    sleep 1
    python3 -c 'import json, sys, urllib.request
status = json.loads(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())
line = [v["value"] for v in status["values"] if v["name"] == "Setores (progresso)"]
print((line or ["(no progress line)"])[0].strip())' "http://127.0.0.1:$PROC_PORT/api/status" >"$PROC/progress.txt" 2>/dev/null || true
    grep -q "$burned de 3 cumpridos" "$PROC/progress.txt" 2>/dev/null && break
  done
  echo "  console, Setores (progresso): $(cat "$PROC/progress.txt" 2>/dev/null)"
}
say "the vehicle passes checkpoint 1 (console http://127.0.0.1:$PROC_PORT/)"
route_leg 11 1 1:-23601000 2:-23600000 3:-23597500
say "the vehicle passes checkpoint 2"
route_leg 12 2 4:-23595000 5:-23592500
say "the vehicle passes checkpoint 3"
route_leg 13 3 6:-23590000 7:-23589000
say "the burns stored: SETORES_CUMPRIMENTO_PACMAN (CUMPRIDO, ORDEM_CUMPRIDO, DATAHORA)"
sql <<'SQL'
SELECT P.CODIGOPACMAN, R.SEQUENCIA, CAST(R.RUA AS VARCHAR(12)) AS RUA, P.CUMPRIDO, P.ORDEM_CUMPRIDO, P.DATAHORA FROM SETORES_CUMPRIMENTO_PACMAN P JOIN SETORES_ROTAS_PACMAN R ON R.CODIGO = P.CODIGOPACMAN WHERE R.CODIGOROTA = 900 ORDER BY R.SEQUENCIA;
SQL
kill "$listener" 2>/dev/null || true
wait "$listener" 2>/dev/null || true
say "what reached DBClient (InformaCumprimentoSetor)"
grep "InformaCumprimentoSetor" "$PROC/dbclient.out" | cut -c1-300 || echo "(none)"
burned=$(sql_value "SELECT 'SETORES_CUMPRIMENTO_PACMAN: ' || COUNT(*) || ' of 3 checkpoints burned in order; console:' FROM SETORES_CUMPRIMENTO_PACMAN P JOIN SETORES_ROTAS_PACMAN R ON R.CODIGO = P.CODIGOPACMAN WHERE R.CODIGOROTA = 900 AND P.ORDEM_CUMPRIDO = R.SEQUENCIA HAVING COUNT(*) = 3;")
check "route burned" "${burned:+$burned $(cat "$PROC/progress.txt" 2>/dev/null)}" \
  "not every checkpoint of route 900 burned in order (console: $(cat "$PROC/progress.txt" 2>/dev/null); see $PLOG_DIR/LogSetores_*.log)"
