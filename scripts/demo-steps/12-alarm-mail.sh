# mistrel's periodic-position pump, and an alarm stored by mistrel and mailed.
# The positions corvane left in RASTREAMENTO_PERIODICO_TEMP are moved by mistrel's "thread de
# Periódicos" into RASTREAMENTO_PERIODICO (reported to DBClient as "InformarNovosPeriodicos").
sleep 3
say "mistrel's periodic-position pump: the buffer drained into RASTREAMENTO_PERIODICO"
sql <<'SQL'
SELECT (SELECT COUNT(*) FROM RASTREAMENTO_PERIODICO_TEMP) AS NO_BUFFER, (SELECT COUNT(*) FROM RASTREAMENTO_PERIODICO) AS GRAVADOS FROM RDB$DATABASE;
SQL
grep -a -h -E "Encontrado|Foram inseridos|EnviandoListaPeriodicos" "$PLOG_DIR"/LogPeriodicos_*.log 2>/dev/null | tail -n 3
# E-mail: the tracker's vehicle gets an alarm profile (its panic event 05, a start event paired
# with 07), the demo company (2, whose operation the vehicle runs) sends through the capture server
# of scripts/services (STARTTLS and AUTH) and user 1 of that company follows the vehicle's control
# group and subscribes to the panic alarm. mistrel trusts the capture server's certificate through
# [Email] CaFile, and is restarted to read it with the profile; the tracker's next alarm is then
# stored in VEICULOS_ALARMES, reported to DBClient and mailed: the message lands in $QV_SMTP_OUT,
# what the sender did in $PLOG_DIR/LogEmails_*.log.
MAIL_TO=operadora@frota-demo.exemplo
SMTP_PASSWORD=$(cat "$QV_SMTP_PASSWORD_FILE")
sql <<SQL
UPDATE EMPRESAS SET ATIVA = 'T', APAGADO = 'F', EMAIL = 'alarmes@frota-demo.exemplo', SERVIDOR_EMAIL = '$QV_SMTP_HOST', PORTA_EMAIL = $QV_SMTP_PORT, AUTENTICACAO_EMAIL = 'T', USUARIO_EMAIL = '$QV_SMTP_USER', SENHA_EMAIL = '$SMTP_PASSWORD', SSL = 'F' WHERE CODIGO = 2;
UPDATE VEICULOS SET CODIGOEMPRESA = 2, IDENTIFICADOR = 'DEM0A01' WHERE CODIGO = 100;
UPDATE OR INSERT INTO ALARMES (CODIGO, DESCRICAO, CODIGOOPERACOES) VALUES (5, 'Perfil Demo', 1) MATCHING (CODIGO);
UPDATE GRUPOSCONTROLE_VEICULOS SET CODIGOALARMES = 5, CODIGOGRUPOCONTROLE = 1 WHERE CODIGO = 1;
UPDATE OR INSERT INTO DISPOSITIVOS_EVENTOS (CODIGO, IDENTIFICADOR, DESCRICAO, CODIGOTIPODISPOSITIVO, EVENTO_CONCATENADO) VALUES (60, '05', 'Pânico', 1, '07') MATCHING (CODIGO);
UPDATE OR INSERT INTO DISPOSITIVOS_EVENTOS (CODIGO, IDENTIFICADOR, DESCRICAO, CODIGOTIPODISPOSITIVO) VALUES (61, '07', 'Fim de pânico', 1) MATCHING (CODIGO);
UPDATE OR INSERT INTO TIPOSUSUARIOS_EVENTOS (CODIGO, CODIGOOPERACOES, CODIGODISPOSITIVOEVENTO) VALUES (60, 1, 60) MATCHING (CODIGO);
UPDATE OR INSERT INTO ALARMES_EVENTOS (CODIGO, CODIGOALARME, CODIGOEVENTO, ALARME, DESCRICAO_USUARIO) VALUES (700, 5, 60, 1, 'Botão de pânico') MATCHING (CODIGO);
UPDATE OR INSERT INTO USUARIOS (CODIGO, NOME, CODIGOEMPRESA, EMAIL, APAGADO) VALUES (1, 'Operadora Demo', 2, '$MAIL_TO', 'F') MATCHING (CODIGO);
UPDATE OR INSERT INTO ALARMES_USUARIOS (CODIGOUSUARIO, CODIGOALARMEEVENTOS, ALARME) VALUES (1, 700, 'T') MATCHING (CODIGOUSUARIO, CODIGOALARMEEVENTOS);
UPDATE OR INSERT INTO USUARIOS_GRUPOSCONTROLE (CODIGO, CODIGOUSUARIO, CODIGOGRUPOCONTROLE) VALUES (1, 1, 1) MATCHING (CODIGO);
COMMIT;
SQL
unset SMTP_PASSWORD
grep -q '^CaFile=' "$PROC/mistrel.dat" || printf '[Email]\nCaFile=%s\n' "$QV_SMTP_CA" >>"$PROC/mistrel.dat"
say "restarting mistrel with the alarm profile, the company's SMTP settings and the capture server's CA"
restart_mistrel
STORED_BEFORE=$(sql_value 'SELECT COUNT(*) FROM VEICULOS_ALARMES;')
ls "$QV_SMTP_OUT" >"$PROC/mail-before.txt" 2>/dev/null
say "tracker A0012345 presses its panic button: gastrow -> device server -> corvane -> mistrel -> VEICULOS_ALARMES, DBClient and e-mail"
"$BUILD/testing/peers/device_server/qv-demo-tracker" --port "$DEVICE_PORT" --serial A0012345 --first-serial 4 --events 1
MAIL=
mailed() {
  local f
  for f in $(ls "$QV_SMTP_OUT" 2>/dev/null | grep -vxF -f "$PROC/mail-before.txt"); do
    grep -qs "X-Envelope-To: $MAIL_TO" "$QV_SMTP_OUT/$f" && MAIL=$QV_SMTP_OUT/$f
  done
  [[ -n $MAIL ]]
}
wait_for 300 mailed
say "the alarm mistrel stored (VEICULOS_ALARMES; $STORED_BEFORE before) and its dynamic information"
sql <<'SQL'
SELECT CODIGO, CODIGOVEICULO, CODIGOALARMEEVENTO, DATAHORA_ALARME, DATAHORA_GMT, LATITUDE, LONGITUDE FROM VEICULOS_ALARMES ORDER BY CODIGO;
SELECT CODIGO_VEICULOS_ALARMES, INFORMACAO FROM VEICULOS_ALARMES_INF_DIN;
SQL
grep -a -h -E "Lista Destinatários montada|enviado com sucesso|Não foi possível conectar|Servidor de e-mail" "$PLOG_DIR"/LogEmails_*.log 2>/dev/null | tail -n 3
check "alarm stored by mistrel" "$(sql_value "SELECT 'VEICULOS_ALARMES: ' || COUNT(*) || ' alarm(s) of vehicle DEM0A01, event ' || MAX(CODIGOALARMEEVENTO) FROM VEICULOS_ALARMES WHERE CODIGOVEICULO = 100 HAVING COUNT(*) > 0;")" \
  "no VEICULOS_ALARMES row of vehicle 100 (see $PLOG_DIR/LogAlarmes_*.log)"
if [[ -n $MAIL ]]; then
  say "the e-mail in the capture server's folder: $MAIL (its headers)"
  sed -e '/^\r\?$/q' "$MAIL" | tr -d '\r'
fi
check "alarm mailed" "${MAIL:+$MAIL: $(grep -a -m1 '^Subject:' "$MAIL" 2>/dev/null)}" \
  "no e-mail for $MAIL_TO in $QV_SMTP_OUT (see $PLOG_DIR/LogEmails_*.log)"
