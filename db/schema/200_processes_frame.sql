-- Process server frame: what the route poll of the main data module counts. The route thread's
-- own columns join these tables with its scripts.
SET SQL DIALECT 3;

CREATE TABLE SETORES_ROTAS (
  CODIGO        INTEGER NOT NULL PRIMARY KEY,
  PROCESSADO    CHAR(1) DEFAULT 'F' NOT NULL,
  APAGADO       CHAR(1) DEFAULT 'F' NOT NULL,
  DATA_ATIVACAO TIMESTAMP
);

CREATE TABLE ROTAS_TEMP (
  CODIGO                   INTEGER NOT NULL PRIMARY KEY,
  AGUARDANDO_PROCESSAMENTO CHAR(1) DEFAULT 'F' NOT NULL
);

COMMIT;
