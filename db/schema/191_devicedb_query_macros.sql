-- Query macros: a query script names the fields it reads by the description of their node in the
-- macro tree. The column is added only when an earlier script has not added it already.
SET SQL DIALECT 3;

SET TERM ^ ;
EXECUTE BLOCK
AS
BEGIN
  IF (NOT EXISTS (SELECT 1 FROM RDB$RELATION_FIELDS
                  WHERE RDB$RELATION_NAME = 'MACROS_ARVORE' AND RDB$FIELD_NAME = 'DESCRICAO')) THEN
    EXECUTE STATEMENT 'ALTER TABLE MACROS_ARVORE ADD DESCRICAO VARCHAR(100)';
END^
SET TERM ; ^

COMMIT;
