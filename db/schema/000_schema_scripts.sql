-- The scripts applied to this database, one row each, written by db/create-database.
SET SQL DIALECT 3;

CREATE TABLE QV_SCHEMA_SCRIPTS (
  NAME       VARCHAR(100) NOT NULL PRIMARY KEY,
  APPLIED_AT TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL
);

COMMIT;
