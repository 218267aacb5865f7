# Services, build and the demo database.
say "installing what is missing"
"$ROOT/scripts/setup"
say "starting the services (broker, database, mail capture)"
if "$ROOT/scripts/services" start broker db smtp; then
  eval "$("$ROOT/scripts/services" env)"
  STOMP_PORT=${QV_STOMP_PORT:-61613}
  check services "$("$ROOT/scripts/services" status broker db smtp | paste -sd ' ' | grep -v down)" \
    "$("$ROOT/scripts/services" status broker db smtp | paste -sd ' ')"
else
  result FAILED services "scripts/services start failed"
fi

say "building the programs and the demo's stand-ins in $BUILD"
"$ROOT/scripts/build" corvane gastrow mistrel pellith stavrik brondel wennick \
  qv_console_password qv-request qv-demo-devices qv-device-server qv-demo-tracker qv-listen \
  qv-demo-terminal qv_firmware_device || result FAILED build "scripts/build failed: see above"

# Credentials of the Firebird package, passed to the tools through the environment only.
PWFILE=${QV_FB_PASSWORD_FILE:-/etc/firebird/3.0/SYSDBA.password}
read_key() { sed -n "s/^$1=//p" "$PWFILE" | head -n1 | sed -e "s/^[\"']//" -e "s/[\"']\$//"; }
export ISC_USER=${ISC_USER:-$(read_key ISC_USER)}
export ISC_USER=${ISC_USER:-SYSDBA}
export ISC_PASSWORD=${ISC_PASSWORD:-$(read_key ISC_PASSWORD)}
TARGET="${QV_FB_HOST:-127.0.0.1}:$DB_PATH"

# A previous demo is stopped first: its programs hold the database and their locks.
for ((i = ${#DEMO_PROGRAMS[@]} - 1; i >= 0; i--)); do
  read -r _ folder program _ <<<"${DEMO_PROGRAMS[i]}"
  stop_program "$folder" "$program"
done

say "creating the demo database $TARGET"
if echo 'SELECT 1 FROM RDB$DATABASE;' | isql-fb -q "$TARGET" >/dev/null 2>&1; then
  echo 'DROP DATABASE;' | isql-fb -q "$TARGET"
fi
"$ROOT/db/create-database" "$TARGET"
# A company with a time zone drawn on a map and one tracked vehicle, so the time-zone list is not
# empty, and the definition of the tracker's command "RST", for the pending command sent below;
# the tracker's vehicle, configuration group and packet counter, for the alarm road.
sql <<'SQL'
INSERT INTO EMPRESAS (CODIGO, DESCRICAO, GMT_DEFAULT, USAR_GMT_OPERACAO) VALUES (1, 'Transportes Demo', -3, 'F');
INSERT INTO EMPRESAS (CODIGO, DESCRICAO, GMT_DEFAULT, USAR_GMT_OPERACAO) VALUES (2, 'Frota Demo', -3, 'T');
INSERT INTO FUSOS_HORARIOS (CODIGO, CODIGOEMPRESA, DATAHORA_INI, DATAHORA_FIM, VALOR, CODIGOFORMA) VALUES (1, 1, '2026-01-01', '2026-12-31', -4, 10);
INSERT INTO FORMAS_COORDENADAS (CODIGOFORMA, SEQUENCIA, LATITUDE, LONGITUDE) VALUES (10, 1, -3100000, -60000000);
INSERT INTO FORMAS_COORDENADAS (CODIGOFORMA, SEQUENCIA, LATITUDE, LONGITUDE) VALUES (10, 2, -3100000, -59000000);
INSERT INTO FORMAS_COORDENADAS (CODIGOFORMA, SEQUENCIA, LATITUDE, LONGITUDE) VALUES (10, 3, -4100000, -59000000);
INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR, DESCRICAO) VALUES (1, '10', 'AVL');
INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, DESCRICAO, CODIGOTECNOLOGIA, RASTREADOR) VALUES (1, '00', 'Rastreador', 1, 'T');
INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (1, 'A0012345', 1);
INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, CODIGOAVLS) VALUES (1, 100, 1, 0);
INSERT INTO OPERACOES (CODIGO, DESCRICAO, CODIGOEMPRESA, FUSOHORARIO_OFICIAL, FUSOHORARIO_VERAO) VALUES (1, 'Operação Demo', 2, 3, 2);
INSERT INTO OPERACOES_TECNOLOGIA (CODIGO, CODIGOOPERACOES, CODIGOTECNOLOGIA) VALUES (1, 1, 1);
INSERT INTO GRUPOSCONTROLE_VEICULOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, CODIGOOPERACOES) VALUES (1, 100, 1, 1);
INSERT INTO DISPOSITIVOS_COMANDOS (CODIGO, DESCRICAO, IDENTIFICADOR, RESPOSTACOMANDO, CODIGOTIPODISPOSITIVO) VALUES (1, 'Reiniciar', 'RST', 'DIN', 1);
INSERT INTO CG_GERAL (CODIGO, DESCRICAO) VALUES (1, 'CG Demo');
INSERT INTO TIPOS_DISPOSITIVOS_CG (CODIGO, CODIGOTIPO_DISPOSITIVO, IDENTIFICAO) VALUES (1, 1, '$51');
INSERT INTO VEICULOS (CODIGO, PLACA, CODIGO_GRUPO_CG) VALUES (100, 'DEM0A01', 1);
INSERT INTO DISPOSITIVOS_INFO_ALARMES (CODIGODISPOSITIVO, ULTIMO_PACOTE_ALARME) VALUES (1, 0);
COMMIT;
SQL
# The connection file every program of the demo reads (mode 600: it holds the password).
install -d -m 750 "$DEMO_ROOT"
( umask 077
  printf 'FIB?Server=%s;DATABASE=%s;USERID=%s;PASSWORD=%s;CHARSET=ISO8859_1\n' \
    "${QV_FB_HOST:-127.0.0.1}" "$DB_PATH" "$ISC_USER" "$ISC_PASSWORD" >"$DEMO_ROOT/demo.con" )
