-- What the firmware updater's device lists read besides the device tables: the batches devices
-- are delivered in, each belonging to a company.
SET SQL DIALECT 3;

CREATE TABLE LOTES (
  CODIGO        INTEGER NOT NULL PRIMARY KEY,
  DESCRICAO     VARCHAR(100),
  CODIGOEMPRESA INTEGER REFERENCES EMPRESAS (CODIGO),
  APAGADO       CHAR(1) DEFAULT 'F' NOT NULL
);

ALTER TABLE DISPOSITIVOS ADD CODIGOLOTE INTEGER;

COMMIT;
