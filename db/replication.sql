/*
  replication.sql - replication objects of a Vesmer database.

  Every Vesmer database carries them, whether it sends its changes or
  receives another database's changes (or both).

  Present from the start:
  - RPL_LOG        the statements to replay on the receivers, in ID order
  - RPL_DATABASES  the receivers, each with the ID of the last log row it
                   has applied (LAST_ID)
  - RPL_TABLES     the tables whose changes are logged. Empty until the
                   synchronisation service fills it and runs RPL_INSTALL.
  - SET_REPLICATING_NOW  marks the current transaction as a replay, so the
                   replayed changes are not logged again
  - RPL_INSTALL    installs the logging for the tables of RPL_TABLES
  - RPL_INSTALL_TABLE  installs the logging of one table (used by RPL_INSTALL)

  Installed by RPL_INSTALL: one trigger RPL$<table> per logged table, AFTER
  INSERT OR UPDATE OR DELETE. It writes the change as one SQL statement into
  RPL_LOG and posts the event 'replicate' (delivered when the transaction
  commits). It writes nothing while the transaction is marked by
  SET_REPLICATING_NOW('1').

  Statements written to the log:
  - insert:  UPDATE OR INSERT INTO "T" (all columns) VALUES (...) MATCHING (key)
             so that a replay also repairs a receiver that already has the row
  - update:  with RPL_ALLFIELDS = 1 the same UPDATE OR INSERT with every
             column, with RPL_ALLFIELDS = 0 an UPDATE "T" SET of the changed
             columns only. An update that changes nothing is not logged.
             An update of the key is logged as a DELETE of the old key and an
             UPDATE OR INSERT of the new row.
  - delete:  DELETE FROM "T" WHERE key
  The key is the table's primary key (or its ID column when it has none).
  Binary blobs, arrays and computed columns are not carried by the log.
  A table marked IS_DOCHEADER = 1 is a document header: its lines table,
  named like the header with BODY appended (INC_DELIVERY -> INC_DELIVERYBODY),
  is logged with it. Tables named in RPL_TABLES that this database does not
  have are passed over. Table names may be written in any letter case.

  Statements end with a semicolon, PSQL blocks (inside SET TERM) with a caret.
*/

CREATE SEQUENCE GEN_RPL_LOG_ID;
CREATE SEQUENCE GEN_RPL_DATABASES_ID;

CREATE EXCEPTION E_RPL_SETUP 'Replication set-up error';

/* The change log. TABLE_NAME and OPERATION (I, U, D) are for people
   reading the log, the receivers run RPL_SQL. */
CREATE TABLE RPL_LOG (
  ID              INTEGER NOT NULL,
  RPL_SQL         BLOB SUB_TYPE TEXT NOT NULL,
  TABLE_NAME      VARCHAR(31),
  OPERATION       CHAR(1),
  CREATED_AT      TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  CONSTRAINT PK_RPL_LOG PRIMARY KEY (ID)
);

/* The receivers. DBNAME is the connection string (host:path or an alias),
   DBUSER and DBPASS the login there. LAST_ID is the last RPL_LOG row that
   the receiver has applied. A receiver added without LAST_ID starts at the
   current end of the log: it is taken to be a fresh copy of this database. */
CREATE TABLE RPL_DATABASES (
  ID              INTEGER NOT NULL,
  ALIAS           VARCHAR(50) NOT NULL,
  DBNAME          VARCHAR(255) NOT NULL,
  DBUSER          VARCHAR(63),
  DBPASS          VARCHAR(63),
  LAST_ID         INTEGER,
  CONSTRAINT PK_RPL_DATABASES PRIMARY KEY (ID),
  CONSTRAINT UQ_RPL_DATABASES_ALIAS UNIQUE (ALIAS)
);

/* The logged tables. RPL_ALLFIELDS = 1 logs updates with every column,
   0 with the changed columns only. IS_DOCHEADER = 1 marks a document
   header whose lines table is logged with it. */
CREATE TABLE RPL_TABLES (
  TABLE_NAME      VARCHAR(31) NOT NULL,
  RPL_ALLFIELDS   INTEGER DEFAULT 1 NOT NULL,
  IS_DOCHEADER    INTEGER DEFAULT 0 NOT NULL,
  CONSTRAINT PK_RPL_TABLES PRIMARY KEY (TABLE_NAME)
);

/* On a receiving database: how far the changes of each sending database (by
   its database name) have been applied here. Moved forward in the same
   transaction as the changes it records, so no change is applied twice.
   SENDER_CREATED is the sending database's MON$CREATION_DATE when the
   receiver last started from it: a restore changes it, which tells a sender
   handing out old ids again from a lost record of progress. */
CREATE TABLE RPL_APPLIED (
  SENDER          VARCHAR(255) NOT NULL,
  LAST_ID         INTEGER NOT NULL,
  APPLIED_AT      TIMESTAMP,
  SENDER_CREATED  VARCHAR(40),
  CONSTRAINT PK_RPL_APPLIED PRIMARY KEY (SENDER)
);

SET TERM ^ ;

CREATE TRIGGER RPL_LOG_BI FOR RPL_LOG
ACTIVE BEFORE INSERT POSITION 0
AS
BEGIN
  IF (NEW.ID IS NULL) THEN NEW.ID = NEXT VALUE FOR GEN_RPL_LOG_ID;
END^

CREATE TRIGGER RPL_DATABASES_BI FOR RPL_DATABASES
ACTIVE BEFORE INSERT POSITION 0
AS
BEGIN
  IF (NEW.ID IS NULL) THEN NEW.ID = NEXT VALUE FOR GEN_RPL_DATABASES_ID;
  IF (NEW.LAST_ID IS NULL) THEN NEW.LAST_ID = GEN_ID(GEN_RPL_LOG_ID, 0);
END^

/* Run by the receiver before each replayed statement, in the statement's
   transaction: '1' marks the transaction as a replay, anything else ends
   the mark. The mark lives in the transaction's context and ends with it. */
CREATE PROCEDURE SET_REPLICATING_NOW (
  REPLICATING     VARCHAR(10)
)
AS
DECLARE VARIABLE R INTEGER;
BEGIN
  IF (TRIM(REPLICATING) = '1') THEN
    R = RDB$SET_CONTEXT('USER_TRANSACTION', 'RPL_REPLICATING_NOW', '1');
  ELSE
    R = RDB$SET_CONTEXT('USER_TRANSACTION', 'RPL_REPLICATING_NOW', NULL);
END^

/* Creates (or re-creates) the logging trigger RPL$<table> of one table.
   ALL_FIELDS as RPL_TABLES.RPL_ALLFIELDS. */
CREATE PROCEDURE RPL_INSTALL_TABLE (
  TABLE_NAME      VARCHAR(31),
  ALL_FIELDS      INTEGER
)
AS
DECLARE VARIABLE Q          CHAR(1) = '''';
DECLARE VARIABLE TBL        VARCHAR(31);
DECLARE VARIABLE QT         VARCHAR(40);
DECLARE VARIABLE TRG        VARCHAR(40);
DECLARE VARIABLE FLD        VARCHAR(31);
DECLARE VARIABLE QF         VARCHAR(40);
DECLARE VARIABLE FTYPE      SMALLINT;
DECLARE VARIABLE FSUB       SMALLINT;
DECLARE VARIABLE FDIM       SMALLINT;
DECLARE VARIABLE FCOMP      SMALLINT;
DECLARE VARIABLE FCSET      SMALLINT;
DECLARE VARIABLE LIT_NEW    VARCHAR(1000);
DECLARE VARIABLE LIT_OLD    VARCHAR(1000);
DECLARE VARIABLE COLS       VARCHAR(8000) = '';
DECLARE VARIABLE VALS       VARCHAR(16000) = '';
DECLARE VARIABLE CHANGED    VARCHAR(8000) = '';
DECLARE VARIABLE SETS       VARCHAR(16000) = '';
DECLARE VARIABLE KEYCOLS    VARCHAR(1000) = '';
DECLARE VARIABLE KEYWHERE   VARCHAR(4000) = '';
DECLARE VARIABLE KEYCHANGED VARCHAR(2000) = '';
DECLARE VARIABLE INS_EXPR   VARCHAR(24000);
DECLARE VARIABLE LOG_HEAD   VARCHAR(200);
DECLARE VARIABLE SRC        VARCHAR(32000);

/* PSQL expression that gives the SQL literal of the value P (such as
   NEW."NAME"), or NULL for a type the log does not carry. */
DECLARE FUNCTION SQL_LITERAL (P VARCHAR(100), FTYPE SMALLINT, FSUB SMALLINT, FCSET SMALLINT)
RETURNS VARCHAR(1000)
AS
DECLARE VARIABLE Q     CHAR(1) = '''';
DECLARE VARIABLE LQ    VARCHAR(10);
DECLARE VARIABLE LQQ   VARCHAR(10);
DECLARE VARIABLE LNULL VARCHAR(10);
BEGIN
  LQ = Q || Q || Q || Q;
  LQQ = Q || Q || Q || Q || Q || Q;
  LNULL = Q || 'NULL' || Q;
  /* SMALLINT, INTEGER, BIGINT (also NUMERIC and DECIMAL), FLOAT, DOUBLE */
  IF (FTYPE IN (7, 8, 16, 10, 27)) THEN
    RETURN 'COALESCE(CAST(' || P || ' AS VARCHAR(50)), ' || LNULL || ')';
  /* CHAR, VARCHAR (not OCTETS), text BLOB */
  IF ((FTYPE IN (14, 37) AND FCSET <> 1) OR (FTYPE = 261 AND FSUB = 1)) THEN
    RETURN 'COALESCE(' || LQ || ' || REPLACE(' || P || ', ' || LQ || ', ' || LQQ || ') || '
           || LQ || ', ' || LNULL || ')';
  /* DATE, TIME, TIMESTAMP */
  IF (FTYPE IN (12, 13, 35)) THEN
    RETURN 'COALESCE(' || LQ || ' || CAST(' || P || ' AS VARCHAR(30)) || ' || LQ || ', '
           || LNULL || ')';
  /* BOOLEAN */
  IF (FTYPE = 23) THEN
    RETURN 'TRIM(CASE WHEN ' || P || ' IS NULL THEN ' || LNULL || ' WHEN ' || P || ' THEN '
           || Q || 'TRUE' || Q || ' ELSE ' || Q || 'FALSE' || Q || ' END)';
  RETURN NULL;
END

BEGIN
  TBL = UPPER(TRIM(TABLE_NAME));
  QT = '"' || TBL || '"';
  TRG = '"' || SUBSTRING('RPL$' || TBL FROM 1 FOR 31) || '"';
  ALL_FIELDS = COALESCE(ALL_FIELDS, 1);

  IF (NOT EXISTS (SELECT 1 FROM RDB$RELATIONS R
                   WHERE R.RDB$RELATION_NAME = :TBL AND R.RDB$VIEW_BLR IS NULL
                     AND COALESCE(R.RDB$SYSTEM_FLAG, 0) = 0)) THEN
    EXCEPTION E_RPL_SETUP 'Table ' || TBL || ' does not exist';

  /* the key: the primary key, else the ID column */
  FOR SELECT TRIM(S.RDB$FIELD_NAME), F.RDB$FIELD_TYPE, COALESCE(F.RDB$FIELD_SUB_TYPE, 0),
             COALESCE(F.RDB$CHARACTER_SET_ID, 0)
        FROM RDB$RELATION_CONSTRAINTS RC
        JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = RC.RDB$INDEX_NAME
        JOIN RDB$RELATION_FIELDS RF ON RF.RDB$RELATION_NAME = RC.RDB$RELATION_NAME
                                   AND RF.RDB$FIELD_NAME = S.RDB$FIELD_NAME
        JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE
       WHERE RC.RDB$RELATION_NAME = :TBL AND RC.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY'
       ORDER BY S.RDB$FIELD_POSITION
        INTO FLD, FTYPE, FSUB, FCSET
  DO
  BEGIN
    QF = '"' || FLD || '"';
    LIT_OLD = SQL_LITERAL('OLD.' || QF, FTYPE, FSUB, FCSET);
    IF (LIT_OLD IS NULL) THEN
      EXCEPTION E_RPL_SETUP 'Key column ' || TBL || '.' || FLD || ' cannot be logged';
    IF (KEYCOLS = '') THEN
    BEGIN
      KEYCOLS = QF;
      KEYWHERE = Q || ' WHERE ' || QF || ' = ' || Q || ' || ' || LIT_OLD;
      KEYCHANGED = 'OLD.' || QF || ' IS DISTINCT FROM NEW.' || QF;
    END
    ELSE
    BEGIN
      KEYCOLS = KEYCOLS || ', ' || QF;
      KEYWHERE = KEYWHERE || ' || ' || Q || ' AND ' || QF || ' = ' || Q || ' || ' || LIT_OLD;
      KEYCHANGED = KEYCHANGED || ' OR OLD.' || QF || ' IS DISTINCT FROM NEW.' || QF;
    END
  END

  IF (KEYCOLS = '') THEN
  BEGIN
    FTYPE = NULL;
    SELECT F.RDB$FIELD_TYPE FROM RDB$RELATION_FIELDS RF
      JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE
     WHERE RF.RDB$RELATION_NAME = :TBL AND RF.RDB$FIELD_NAME = 'ID'
      INTO FTYPE;
    IF (FTYPE IS NULL OR FTYPE NOT IN (7, 8, 16)) THEN
      EXCEPTION E_RPL_SETUP 'Table ' || TBL || ' has neither a primary key nor an integer ID column';
    KEYCOLS = '"ID"';
    KEYWHERE = Q || ' WHERE "ID" = ' || Q || ' || ' || SQL_LITERAL('OLD."ID"', FTYPE, 0, 0);
    KEYCHANGED = 'OLD."ID" IS DISTINCT FROM NEW."ID"';
  END

  /* the columns the log carries */
  FOR SELECT TRIM(RF.RDB$FIELD_NAME), F.RDB$FIELD_TYPE, COALESCE(F.RDB$FIELD_SUB_TYPE, 0),
             COALESCE(F.RDB$DIMENSIONS, 0), IIF(F.RDB$COMPUTED_BLR IS NULL, 0, 1),
             COALESCE(F.RDB$CHARACTER_SET_ID, 0)
        FROM RDB$RELATION_FIELDS RF
        JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE
       WHERE RF.RDB$RELATION_NAME = :TBL
       ORDER BY RF.RDB$FIELD_POSITION
        INTO FLD, FTYPE, FSUB, FDIM, FCOMP, FCSET
  DO
  BEGIN
    QF = '"' || FLD || '"';
    LIT_NEW = NULL;
    IF (FDIM = 0 AND FCOMP = 0) THEN
      LIT_NEW = SQL_LITERAL('NEW.' || QF, FTYPE, FSUB, FCSET);
    IF (LIT_NEW IS NOT NULL) THEN
    BEGIN
      IF (COLS = '') THEN
      BEGIN
        COLS = QF;
        VALS = LIT_NEW;
        CHANGED = 'OLD.' || QF || ' IS DISTINCT FROM NEW.' || QF;
      END
      ELSE
      BEGIN
        COLS = COLS || ', ' || QF;
        VALS = VALS || ' || ' || Q || ', ' || Q || ' || ' || LIT_NEW;
        CHANGED = CHANGED || ' OR OLD.' || QF || ' IS DISTINCT FROM NEW.' || QF;
      END
      SETS = SETS || 'IF (OLD.' || QF || ' IS DISTINCT FROM NEW.' || QF || ') THEN S = S || '
             || Q || ', ' || QF || ' = ' || Q || ' || ' || LIT_NEW || '; ';
    END
  END

  IF (COLS = '') THEN
    EXCEPTION E_RPL_SETUP 'Table ' || TBL || ' has no column that can be logged';

  /* the statement text as a text blob, so that long rows fit */
  INS_EXPR = 'CAST(' || Q || 'UPDATE OR INSERT INTO ' || QT || ' (' || COLS || ') VALUES ('
             || Q || ' AS BLOB SUB_TYPE TEXT) || ' || VALS || ' || ' || Q || ') MATCHING ('
             || KEYCOLS || ')' || Q;
  LOG_HEAD = 'INSERT INTO RPL_LOG (TABLE_NAME, OPERATION, RPL_SQL) VALUES ('
             || Q || TBL || Q || ', ';

  SRC = 'CREATE OR ALTER TRIGGER ' || TRG || ' FOR ' || QT
     || ' ACTIVE AFTER INSERT OR UPDATE OR DELETE POSITION 32000 AS '
     || 'DECLARE VARIABLE S BLOB SUB_TYPE TEXT; '
     || 'BEGIN '
     || 'IF (RDB$GET_CONTEXT(' || Q || 'USER_TRANSACTION' || Q || ', ' || Q || 'RPL_REPLICATING_NOW'
     || Q || ') IS NOT DISTINCT FROM ' || Q || '1' || Q || ') THEN EXIT; '
     || 'IF (UPDATING) THEN IF (NOT (' || CHANGED || ')) THEN EXIT; '
     || 'IF (DELETING OR (UPDATING AND (' || KEYCHANGED || '))) THEN '
     || LOG_HEAD || Q || 'D' || Q || ', ' || Q || 'DELETE FROM ' || QT || Q || ' || ' || KEYWHERE || '); '
     || 'IF (INSERTING OR (UPDATING AND (' || KEYCHANGED || '))) THEN '
     || LOG_HEAD || Q || 'I' || Q || ', ' || INS_EXPR || '); '
     || 'ELSE IF (UPDATING) THEN BEGIN ';
  IF (ALL_FIELDS = 0) THEN
    SRC = SRC
     || 'S = ' || Q || Q || '; '
     || SETS
     || 'IF (CHAR_LENGTH(S) > 0) THEN '
     || LOG_HEAD || Q || 'U' || Q || ', ' || Q || 'UPDATE ' || QT || ' SET ' || Q
     || ' || SUBSTRING(:S FROM 3) || ' || KEYWHERE || '); ';
  ELSE
    SRC = SRC || LOG_HEAD || Q || 'U' || Q || ', ' || INS_EXPR || '); ';
  SRC = SRC
     || 'END '
     || 'POST_EVENT ' || Q || 'replicate' || Q || '; '
     || 'END';

  EXECUTE STATEMENT SRC;
END^

/* Installs the logging for the tables listed in RPL_TABLES, and removes
   the logging triggers of tables no longer listed. Can be run again after
   RPL_TABLES or a logged table's columns change. */
CREATE PROCEDURE RPL_INSTALL
AS
DECLARE VARIABLE TBL  VARCHAR(31);
DECLARE VARIABLE ALLF INTEGER;
DECLARE VARIABLE DOCH INTEGER;
DECLARE VARIABLE TRG  VARCHAR(31);
BEGIN
  FOR SELECT TRIM(T.RDB$TRIGGER_NAME)
        FROM RDB$TRIGGERS T
       WHERE T.RDB$TRIGGER_NAME STARTING WITH 'RPL$'
         AND COALESCE(T.RDB$SYSTEM_FLAG, 0) = 0
         AND NOT EXISTS (
               SELECT 1 FROM RPL_TABLES R
                WHERE UPPER(TRIM(R.TABLE_NAME)) = T.RDB$RELATION_NAME
                   OR (R.IS_DOCHEADER = 1
                       AND UPPER(TRIM(R.TABLE_NAME)) || 'BODY' = T.RDB$RELATION_NAME))
        INTO TRG
  DO
    EXECUTE STATEMENT 'DROP TRIGGER "' || TRG || '"';

  FOR SELECT UPPER(TRIM(R.TABLE_NAME)), R.RPL_ALLFIELDS, R.IS_DOCHEADER
        FROM RPL_TABLES R
       ORDER BY 1
        INTO TBL, ALLF, DOCH
  DO
  BEGIN
    /* the replication tables themselves are never logged */
    IF (TBL NOT STARTING WITH 'RPL_') THEN
    BEGIN
      IF (EXISTS (SELECT 1 FROM RDB$RELATIONS R
                   WHERE R.RDB$RELATION_NAME = :TBL AND R.RDB$VIEW_BLR IS NULL
                     AND COALESCE(R.RDB$SYSTEM_FLAG, 0) = 0)) THEN
        EXECUTE PROCEDURE RPL_INSTALL_TABLE(:TBL, :ALLF);
      IF (DOCH = 1 AND CHAR_LENGTH(TBL) <= 27) THEN
        IF (EXISTS (SELECT 1 FROM RDB$RELATIONS R
                     WHERE R.RDB$RELATION_NAME = :TBL || 'BODY' AND R.RDB$VIEW_BLR IS NULL
                       AND COALESCE(R.RDB$SYSTEM_FLAG, 0) = 0)) THEN
          EXECUTE PROCEDURE RPL_INSTALL_TABLE(:TBL || 'BODY', :ALLF);
    END
  END
END^

SET TERM ; ^

COMMIT;
