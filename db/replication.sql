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
  - RPL_DOUBLE_LITERAL, RPL_FLOAT_LITERAL (over RPL_BINARY_LITERAL)  the
                   literal of a floating-point
                   value that reads back bit for bit (used by the triggers)
  The part between the lines "Logging: begin" and "Logging: end" can be run
  again on a database that has it (db/README.md says how).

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
  Values are written so that the receiver reads back exactly what the
  sender holds: numbers with all their digits, floating-point values in a
  form that reads back bit for bit, times and timestamps with their
  fractions, texts with their quotes doubled. An infinite or NaN value
  cannot be written (E_RPL_VALUE).
  Binary blobs, arrays and computed columns are not carried by the log.
  A table marked IS_DOCHEADER = 1 is a document header: its lines table,
  named like the header with BODY appended (INC_DELIVERY -> INC_DELIVERYBODY),
  is logged with it. Tables named in RPL_TABLES that this database does not
  have are passed over. Table names may be written in any letter case.

  Statements end with a semicolon, PSQL blocks (inside SET TERM) with a caret.
*/

CREATE SEQUENCE GEN_RPL_LOG_ID;
CREATE SEQUENCE GEN_RPL_DATABASES_ID;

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
   transaction as the change it records, so no change is applied twice. */
CREATE TABLE RPL_APPLIED (
  SENDER          VARCHAR(255) NOT NULL,
  LAST_ID         INTEGER NOT NULL,
  APPLIED_AT      TIMESTAMP,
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

SET TERM ; ^

---- Logging: begin ----
/* The logging: the functions that write values as SQL literals, the
   procedures that install the triggers, and their exceptions. Every object
   here is made with CREATE OR ALTER, so this part can be run again on a
   database that has it already (an older version of it too); then
   EXECUTE PROCEDURE RPL_INSTALL writes the triggers anew (db/README.md). */

CREATE OR ALTER EXCEPTION E_RPL_SETUP 'Replication set-up error';
CREATE OR ALTER EXCEPTION E_RPL_VALUE 'An infinite or NaN floating-point value cannot be replicated';

SET TERM ^ ;

/* The exact binary form of a finite floating-point value V that is not 0:
   "M e0 * POWER(2e0, K)" with M an integer below 2 to the power BITS and
   K at least KMIN, the largest exponent being KMAX (53, -1074, 1023 for
   DOUBLE PRECISION; 24, -149, 127 for FLOAT). The value is the product
   exactly, and the receiver computes it exactly: M has at most BITS bits
   and POWER gives powers of 2 exactly. A value that is not finite has no
   such form: E_RPL_VALUE. */
CREATE OR ALTER FUNCTION RPL_BINARY_LITERAL (V DOUBLE PRECISION, BITS INTEGER, KMIN INTEGER, KMAX INTEGER)
RETURNS VARCHAR(64)
AS
DECLARE VARIABLE S VARCHAR(1) = '';
DECLARE VARIABLE A DOUBLE PRECISION;
DECLARE VARIABLE M DOUBLE PRECISION;
DECLARE VARIABLE H DOUBLE PRECISION;
DECLARE VARIABLE E INTEGER;
BEGIN
  BEGIN
    IF (V < 0) THEN
    BEGIN
      S = '-';
      A = -V;
    END
    ELSE
      A = V;
    /* 2 to the power E <= A < 2 to the power E + 1 */
    E = MINVALUE(MAXVALUE(FLOOR(LOG(2, A)), KMIN), KMAX);
    WHILE (E > KMIN AND POWER(2e0, E) > A) DO E = E - 1;
    WHILE (E < KMAX AND POWER(2e0, E + 1) <= A) DO E = E + 1;
    E = MAXVALUE(E - (BITS - 1), KMIN);
    /* M is a whole number below 2 to the power 53. The server's cast of a
       DOUBLE PRECISION to BIGINT is off by one above 2 to the power 51, so
       M goes over in two halves of 26 bits. */
    M = A / POWER(2e0, E);
    H = FLOOR(M / 67108864e0);
    RETURN S || CAST(CAST(H AS BIGINT) * 67108864 + CAST(M - H * 67108864e0 AS BIGINT) AS VARCHAR(20))
           || 'e0 * POWER(2e0, ' || E || ')';
    /* only a value that is not finite gets here */
    WHEN ANY DO EXCEPTION E_RPL_VALUE;
  END
END^

/* The SQL literal of a DOUBLE PRECISION value that reads back as exactly
   the same value (NULL for NULL). The server's own decimal text has 16
   digits, which does not always read back the same, and some values it
   writes (the largest, the smallest normal ones) it refuses to read. So the
   decimal text is used when it reads back exactly, else the exact binary
   form (RPL_BINARY_LITERAL). -0 stays -0. An infinite or NaN value has no
   literal: E_RPL_VALUE. */
CREATE OR ALTER FUNCTION RPL_DOUBLE_LITERAL (V DOUBLE PRECISION)
RETURNS VARCHAR(64)
AS
DECLARE VARIABLE T VARCHAR(64);
DECLARE VARIABLE R DOUBLE PRECISION;
BEGIN
  IF (V IS NULL) THEN RETURN NULL;
  T = NULL;
  BEGIN
    T = CAST(V AS VARCHAR(64));
    WHEN ANY DO T = NULL;
  END
  /* the C library's texts of an infinity and of NaN */
  IF (UPPER(T) CONTAINING 'N') THEN EXCEPTION E_RPL_VALUE;
  IF (V = 0) THEN
  BEGIN
    /* the text of -0 has no sign: the angle tells */
    IF (ATAN2(V, -1e0) < 0) THEN RETURN '(-1e0 * 0e0)';
    RETURN '0e0';
  END
  IF (T IS NOT NULL) THEN
  BEGIN
    /* with an exponent, so that it is read as a floating-point literal */
    IF (NOT (UPPER(T) CONTAINING 'E')) THEN T = T || 'e0';
    R = NULL;
    BEGIN
      R = CAST(T AS DOUBLE PRECISION);
      WHEN ANY DO R = NULL;
    END
    IF (R = V) THEN RETURN T;
  END
  RETURN RPL_BINARY_LITERAL(V, 53, -1074, 1023);
END^

/* The same for a FLOAT value (single precision): the decimal text when it
   reads back exactly through DOUBLE PRECISION (as the literal does on the
   receiver), else the exact binary form. */
CREATE OR ALTER FUNCTION RPL_FLOAT_LITERAL (V FLOAT)
RETURNS VARCHAR(64)
AS
DECLARE VARIABLE T VARCHAR(64);
DECLARE VARIABLE R FLOAT;
BEGIN
  IF (V IS NULL) THEN RETURN NULL;
  T = NULL;
  BEGIN
    T = CAST(V AS VARCHAR(64));
    WHEN ANY DO T = NULL;
  END
  IF (UPPER(T) CONTAINING 'N') THEN EXCEPTION E_RPL_VALUE;
  IF (V = 0) THEN
  BEGIN
    IF (ATAN2(V, -1e0) < 0) THEN RETURN '(-1e0 * 0e0)';
    RETURN '0e0';
  END
  IF (T IS NOT NULL) THEN
  BEGIN
    IF (NOT (UPPER(T) CONTAINING 'E')) THEN T = T || 'e0';
    R = NULL;
    BEGIN
      R = CAST(CAST(T AS DOUBLE PRECISION) AS FLOAT);
      WHEN ANY DO R = NULL;
    END
    IF (R = V) THEN RETURN T;
  END
  RETURN RPL_BINARY_LITERAL(V, 24, -149, 127);
END^

/* Creates (or re-creates) the logging trigger RPL$<table> of one table.
   ALL_FIELDS as RPL_TABLES.RPL_ALLFIELDS. */
CREATE OR ALTER PROCEDURE RPL_INSTALL_TABLE (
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
  /* SMALLINT, INTEGER, BIGINT (also NUMERIC and DECIMAL): exact digits */
  IF (FTYPE IN (7, 8, 16)) THEN
    RETURN 'COALESCE(CAST(' || P || ' AS VARCHAR(50)), ' || LNULL || ')';
  /* DOUBLE PRECISION, FLOAT: texts that read back bit for bit */
  IF (FTYPE = 27) THEN
    RETURN 'COALESCE(RPL_DOUBLE_LITERAL(' || P || '), ' || LNULL || ')';
  IF (FTYPE = 10) THEN
    RETURN 'COALESCE(RPL_FLOAT_LITERAL(' || P || '), ' || LNULL || ')';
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
CREATE OR ALTER PROCEDURE RPL_INSTALL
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

---- Logging: end ----
