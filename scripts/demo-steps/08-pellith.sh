# pellith, the history server ("TarnwellHistorico"): a simulated device's history batch is stored.
say "starting pellith in $HISTORY (service mode, console on 127.0.0.1:$HISTORY_PORT)"
prepare_program "$HISTORY" pellith "$BUILD/history/pellith"
[[ -f $HISTORY/pellith.dat ]] ||
  printf '[Interface]\nUtilizar=True\nPortaConsole=%s\n[Log]\nLevel=stDebug\n[ActiveMQ]\nIP=127.0.0.1\nPorta=%s\n' \
    "$HISTORY_PORT" "$STOMP_PORT" >"$HISTORY/pellith.dat"
# The connection file holds the database password: owner-only, or pellith refuses to read it.
install -m 600 "$DEMO_ROOT/demo.con" "$HISTORY/pellith.con"
# Tracker A0012345's history summary: packet 10 stored, last point an hour ago.
sql <<'SQL'
DELETE FROM DISPOSITIVOS_INFO_HISTORICOS WHERE CODIGODISPOSITIVO IN (SELECT CODIGO FROM DISPOSITIVOS WHERE NUMERO_SERIE = 'A0012345');
INSERT INTO DISPOSITIVOS_INFO_HISTORICOS (CODIGODISPOSITIVO, ULTIMO_PACOTE_PERIODICO, DATAHORA_ULTIMO_HISTORICO)
  SELECT CODIGO, 10, DATEADD(-1 HOUR TO CURRENT_TIMESTAMP) FROM DISPOSITIVOS WHERE NUMERO_SERIE = 'A0012345';
COMMIT;
SQL
start_program "$HISTORY" pellith
pellith_up() { [[ -n $(last_line "Gerenciamento ActiveMQ Ok" "$HISTORY"/Logs/TarnwellHistorico/LogServidorDB_*.log) ]]; }
wait_for 200 pellith_up
check "pellith started" "$(last_line "Gerenciamento ActiveMQ Ok" "$HISTORY"/Logs/TarnwellHistorico/LogServidorDB_*.log)" \
  "no \"Gerenciamento ActiveMQ Ok\" in $HISTORY/Logs/TarnwellHistorico (see $HISTORY/pellith.out)"
# Packet 11 with three points of the last half hour, as a device server sends a downloaded batch;
# dates are day counts since 1899-12-30, local time.
BATCH=$(python3 - <<'PY'
import json, time
now = time.time() - time.timezone + (3600 if time.localtime().tm_isdst > 0 else 0)
day = now / 86400 + 25569
points = [{"DataHora": day - m / 1440, "DataHoraGMT": day - m / 1440, "Latitude": -23550000 + m * 100,
           "Longitude": -46630000, "Velocidade": 40, "Ignicao": "T", "HodometroRelativo": -1, "Trena": -1,
           "Frenagem": -1, "GiroMotor": -1, "Temperatura": -100} for m in (30, 20, 10)]
print(json.dumps({"NumeroSerie": "A0012345", "Dispositivo": "00", "Tecnologia": "10", "IdPacotes": 11,
                  "CodPendencia": 0, "Versao": 0, "TipoBaixa": False, "Pontos": points}))
PY
)
say "a history batch of tracker A0012345 for pellith; the ServidorProcessos stand-in is told"
request --to TarnwellHistorico --expect ServidorProcessos:NotificarTerminoComandoBaixaHistorico \
  InserirBaixaRastreamento "$BATCH" | cut -c1-400
say "the history rows pellith stored and the device's summary"
sql <<'SQL'
SELECT CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA, LATITUDE, LONGITUDE, HODOMETRO, HODOMETRO_SOBRA FROM RASTREAMENTO_HISTORICO;
SELECT CODIGODISPOSITIVO, ULTIMO_PACOTE_PERIODICO, DATAHORA_ULTIMO_HISTORICO FROM DISPOSITIVOS_INFO_HISTORICOS;
SQL
check "history stored" "$(sql_value "SELECT 'RASTREAMENTO_HISTORICO: ' || COUNT(*) || ' points of tracker A0012345, packet ' || MAX(I.ULTIMO_PACOTE_PERIODICO) FROM RASTREAMENTO_HISTORICO H JOIN DISPOSITIVOS D ON D.CODIGO = H.CODIGODISPOSITIVO JOIN DISPOSITIVOS_INFO_HISTORICOS I ON I.CODIGODISPOSITIVO = D.CODIGO WHERE D.NUMERO_SERIE = 'A0012345' HAVING COUNT(*) >= 3;")" \
  "fewer than 3 RASTREAMENTO_HISTORICO rows of A0012345 (see $HISTORY/Logs/TarnwellHistorico/)"
