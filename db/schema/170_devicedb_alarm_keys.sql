-- Alarms written without a key (single events of the first protocol version) take the next
-- value of the generator the packet writer reserves its key blocks from.
SET SQL DIALECT 3;

SET TERM ^ ;
CREATE TRIGGER ALARMES_TEMPOREAL_BI FOR ALARMES_TEMPOREAL
ACTIVE BEFORE INSERT POSITION 0
AS
BEGIN
  IF (NEW.CODIGO IS NULL) THEN
    NEW.CODIGO = GEN_ID(GEN_ALARMES_TEMPOREAL, 1);
END^
SET TERM ; ^

COMMIT;
