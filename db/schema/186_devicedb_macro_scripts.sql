-- The function scripts of the macro tree name their nodes by description.
SET SQL DIALECT 3;

ALTER TABLE MACROS_ARVORE ADD DESCRICAO VARCHAR(100);

COMMIT;
