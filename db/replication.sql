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
  The key names one row: the table's primary key, else a unique constraint,
  else a unique index, on columns that are all NOT NULL. A table without
  one is refused (E_RPL_SETUP, naming the table).
  Values are written so that the receiver reads back exactly what the
  sender holds: numbers with all their digits, floating-point values in a
  form that reads back bit for bit, times and timestamps with their
  fractions, texts and BLOBs (binary ones too) byte for byte, every byte
  as it stands (NUL and the other control characters too) in a literal
  introduced with the column's character set (_WIN1251 '...', _UTF8 '...',
  _OCTETS '...' for binary data) with its quotes doubled. A BLOB longer
  than a literal can be (32767 bytes, 16383 in UTF8, less in a table of
  many BLOB columns), and every BLOB of a user-defined subtype, is written
  as a parameter of the statement, CAST(? AS BLOB SUB_TYPE BINARY), and its
  bytes go to the log row's RPL_PARAMS. The
  statement is bytes, not text in one character set: a receiver runs it as
  it stands, over a WIN1251 connection, with RPL_PARAMS bound to its
  parameters. An infinite or NaN value cannot be written (E_RPL_VALUE).
  Computed columns are left to each database to compute. A table with a
  column the log cannot carry (an array) or name (a name with a character
  WIN1251 lacks) is refused (E_RPL_SETUP, naming table and column).
  A table marked IS_DOCHEADER = 1 is a document header: its lines table,
  named like the header with BODY appended (INC_DELIVERY -> INC_DELIVERYBODY),
  is logged with it. Tables named in RPL_TABLES that this database does not
  have are passed over. Table names may be written in any letter case.

  Statements end with a semicolon, PSQL blocks (inside SET TERM) with a caret.
*/

CREATE SEQUENCE GEN_RPL_LOG_ID;
CREATE SEQUENCE GEN_RPL_DATABASES_ID;

/* The change log. TABLE_NAME and OPERATION (I, U, D) are for people
   reading the log, the receivers run RPL_SQL. The logging part below adds
   RPL_PARAMS, the values of the statement's parameters. */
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

SET TERM ; ^

---- Logging: begin ----
/* The logging: the functions that write values as SQL literals, the
   procedures that install the triggers, and their exceptions. Every object
   here is made with CREATE OR ALTER, so this part can be run again on a
   database that has it already (an older version of it too); then
   EXECUTE PROCEDURE RPL_INSTALL writes the triggers anew (db/README.md). */

CREATE OR ALTER EXCEPTION E_RPL_SETUP 'Replication set-up error';
CREATE OR ALTER EXCEPTION E_RPL_VALUE 'An infinite or NaN floating-point value cannot be replicated';

/* A transaction that sees RPL_LOG as it stands now, however the script was
   begun, for the change of its format. */
COMMIT;

SET TERM ^ ;

/* RPL_LOG.RPL_PARAMS: the values of the parameters (?) of the row's
   statement, in their order, each as its length in bytes (decimal digits),
   a colon and its bytes; NULL when the statement has none. Added here, so
   that a database logged by an older version gets it too. */
EXECUTE BLOCK
AS
BEGIN
  IF (NOT EXISTS (SELECT 1 FROM RDB$RELATION_FIELDS
                   WHERE RDB$RELATION_NAME = 'RPL_LOG' AND RDB$FIELD_NAME = 'RPL_PARAMS')) THEN
    EXECUTE STATEMENT 'ALTER TABLE RPL_LOG ADD RPL_PARAMS BLOB SUB_TYPE BINARY';
END^

SET TERM ; ^

COMMIT;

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
   ALL_FIELDS as RPL_TABLES.RPL_ALLFIELDS.

   The trigger builds each statement from the bytes of the values as they
   stand (cast to OCTETS, so that no character set conversion takes place),
   each text in a literal introduced with its column's character set. Its
   own pieces of SQL are OCTETS literals too. So the log holds the same
   bytes whatever the character set of the connection that ran RPL_INSTALL
   (it decides the character set of a trigger's unmarked literals) and of
   the connection that writes the row. */
CREATE OR ALTER PROCEDURE RPL_INSTALL_TABLE (
  TABLE_NAME      VARCHAR(31),
  ALL_FIELDS      INTEGER
)
AS
DECLARE VARIABLE Q          CHAR(1) = '''';
DECLARE VARIABLE TBL        VARCHAR(31);
DECLARE VARIABLE QT         VARCHAR(70);
DECLARE VARIABLE TRG        VARCHAR(70);
DECLARE VARIABLE LT         VARCHAR(100);
DECLARE VARIABLE FLD        VARCHAR(31);
DECLARE VARIABLE QF         VARCHAR(70);
DECLARE VARIABLE FTYPE      SMALLINT;
DECLARE VARIABLE FSUB       SMALLINT;
DECLARE VARIABLE FLEN       INTEGER;
DECLARE VARIABLE CSNAME     VARCHAR(31);
DECLARE VARIABLE BLIM       INTEGER;
DECLARE VARIABLE DIMS       SMALLINT;
DECLARE VARIABLE KEYIDX     TYPE OF COLUMN RDB$INDICES.RDB$INDEX_NAME;
DECLARE VARIABLE UNAME      TYPE OF COLUMN RDB$RELATION_FIELDS.RDB$FIELD_NAME;
DECLARE VARIABLE POS        SMALLINT;
DECLARE VARIABLE LIT        VARCHAR(2000);
DECLARE VARIABLE LEN        INTEGER;
DECLARE VARIABLE COLS       VARCHAR(16000) = '';
DECLARE VARIABLE KEYCOLS    VARCHAR(2000) = '';
DECLARE VARIABLE KEYWHERE   BLOB SUB_TYPE TEXT = '';
DECLARE VARIABLE KEYCHANGED BLOB SUB_TYPE TEXT = '';
DECLARE VARIABLE CHANGED    BLOB SUB_TYPE TEXT = '';
DECLARE VARIABLE PARAMS     BLOB SUB_TYPE TEXT = '';
DECLARE VARIABLE SETS       BLOB SUB_TYPE TEXT = '';
DECLARE VARIABLE INS_X      BLOB SUB_TYPE TEXT = '';
DECLARE VARIABLE INS_G      BLOB SUB_TYPE TEXT = '';
DECLARE VARIABLE INS_GN     INTEGER = 0;
DECLARE VARIABLE INS_R      BLOB SUB_TYPE TEXT = '';
DECLARE VARIABLE INS_L      INTEGER = 0;
DECLARE VARIABLE NCOLS      INTEGER;
DECLARE VARIABLE NBLOBS     INTEGER;
DECLARE VARIABLE SV         VARCHAR(2);
DECLARE VARIABLE PV         VARCHAR(1);
DECLARE VARIABLE S_JOIN     VARCHAR(200) =
  'IF (OCTET_LENGTH(S2) > 0) THEN BEGIN S = S || S2; S2 = _OCTETS ''''; END ';
DECLARE VARIABLE P_JOIN     VARCHAR(200) =
  'IF (Q IS NOT NULL) THEN BEGIN P = COALESCE(P, _OCTETS '''') || Q; Q = NULL; END ';
DECLARE VARIABLE SEP        BLOB SUB_TYPE TEXT;
DECLARE VARIABLE LOG_HEAD   VARCHAR(200);
DECLARE VARIABLE SRC        BLOB SUB_TYPE TEXT CHARACTER SET UTF8;

/* The stored columns of a table (computed ones are the receiver's to
   compute), in their order, with what their literals need: type, subtype,
   length in bytes, character set, whether the column is an array (DIMS),
   and for a BLOB the most bytes that go into the statement as a literal
   (BLIM): the server takes a literal of up to 65535 bytes and as many
   characters as that makes in the longest characters of its set (16383
   in UTF8), and doubled quotes may double the bytes. A statement may be
   10485760 bytes at most, so a table with many BLOB columns gets a lower
   BLIM, which keeps all its literals together within 8000000 bytes. A BLOB
   of any other subtype than binary or text has no literal at all (BLIM
   -1): the server converts a text literal to such a BLOB only through a
   filter of that subtype, which the receiver need not have, so every such
   value is a parameter. */
DECLARE PROCEDURE COLUMNS_OF (TBL VARCHAR(31))
RETURNS (FLD VARCHAR(31), FTYPE SMALLINT, FSUB SMALLINT, FLEN INTEGER, CSNAME VARCHAR(31), BLIM INTEGER,
         DIMS SMALLINT)
AS
DECLARE VARIABLE BCAP INTEGER;
BEGIN
  SELECT COUNT(*) FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE
   WHERE RF.RDB$RELATION_NAME = :TBL AND F.RDB$FIELD_TYPE = 261 AND COALESCE(F.RDB$FIELD_SUB_TYPE, 0) IN (0, 1)
     AND COALESCE(F.RDB$DIMENSIONS, 0) = 0 AND F.RDB$COMPUTED_BLR IS NULL
    INTO BCAP;
  /* a literal is at most 2 BLIM + 40 bytes */
  BCAP = MINVALUE(32767, (8000000 / MAXVALUE(BCAP, 1) - 40) / 2);
  FOR SELECT TRIM(RF.RDB$FIELD_NAME), F.RDB$FIELD_TYPE, COALESCE(F.RDB$FIELD_SUB_TYPE, 0),
             COALESCE(F.RDB$FIELD_LENGTH, 0), COALESCE(TRIM(CS.RDB$CHARACTER_SET_NAME), 'NONE'),
             CASE
               WHEN F.RDB$FIELD_TYPE = 261 AND COALESCE(F.RDB$FIELD_SUB_TYPE, 0) NOT IN (0, 1) THEN -1
               WHEN COALESCE(F.RDB$FIELD_SUB_TYPE, 0) <> 1 THEN :BCAP
               ELSE MINVALUE(:BCAP, 65535 / MAXVALUE(COALESCE(CS.RDB$BYTES_PER_CHARACTER, 1), 1))
             END,
             COALESCE(F.RDB$DIMENSIONS, 0)
        FROM RDB$RELATION_FIELDS RF
        JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE
        LEFT JOIN RDB$CHARACTER_SETS CS ON CS.RDB$CHARACTER_SET_ID = F.RDB$CHARACTER_SET_ID
       WHERE RF.RDB$RELATION_NAME = :TBL AND F.RDB$COMPUTED_BLR IS NULL
       ORDER BY RF.RDB$FIELD_POSITION
        INTO FLD, FTYPE, FSUB, FLEN, CSNAME, BLIM, DIMS
  DO
    SUSPEND;
END

/* PSQL source of an OCTETS literal holding the bytes of T (in the database's
   character set): _OCTETS '...', or x'...' when T holds other characters
   than ASCII, so that the trigger's source means the same bytes whatever
   the character set it is compiled in. */
DECLARE FUNCTION OCT (T VARCHAR(16000))
RETURNS VARCHAR(32100)
AS
DECLARE VARIABLE HEX   CHAR(16) = '0123456789ABCDEF';
DECLARE VARIABLE H     VARCHAR(32000) = '';
DECLARE VARIABLE I     INTEGER = 1;
DECLARE VARIABLE B     INTEGER;
DECLARE VARIABLE ASCII BOOLEAN = TRUE;
BEGIN
  WHILE (I <= CHAR_LENGTH(T)) DO
  BEGIN
    B = ASCII_VAL(SUBSTRING(T FROM I FOR 1));
    IF (B > 127) THEN ASCII = FALSE;
    H = H || SUBSTRING(HEX FROM BIN_SHR(B, 4) + 1 FOR 1) || SUBSTRING(HEX FROM BIN_AND(B, 15) + 1 FOR 1);
    I = I + 1;
  END
  IF (ASCII) THEN RETURN '_OCTETS ''' || REPLACE(T, '''', '''''') || '''';
  RETURN 'x''' || H || '''';
END

/* PSQL expression that gives the SQL literal of the value P (such as
   NEW."NAME") as OCTETS text, in E, with the greatest length of that text
   as the expression's type declares it, in L (-1: the text is a BLOB);
   E is NULL for a type the log does not carry. In the templates ~ stands
   for a quote and # for P. A BLOB longer than a literal can be (BLIM) is
   written as a parameter, its bytes go to RPL_LOG.RPL_PARAMS
   (PARAM_SQL). The parameter is a binary BLOB: the server would take a
   text BLOB parameter in the receiver's connection character set and
   convert it. */
DECLARE PROCEDURE VALUE_SQL (P VARCHAR(100), FTYPE SMALLINT, FSUB SMALLINT, FLEN INTEGER, CSNAME VARCHAR(31),
                             BLIM INTEGER)
RETURNS (E VARCHAR(2000), L INTEGER)
AS
DECLARE VARIABLE TEXT_OPEN VARCHAR(60);
DECLARE VARIABLE TEXT_BLOB VARCHAR(400);
BEGIN
  E = NULL;
  L = -1;
  /* a text literal introduced with the value's character set; OCTETS for a
     binary BLOB */
  TEXT_OPEN = '_OCTETS ~_' || IIF(FTYPE = 261 AND FSUB <> 1, 'OCTETS', CSNAME) || ' ~~~';
  TEXT_BLOB = 'COALESCE(' || TEXT_OPEN || ' || REPLACE(CAST(# AS BLOB SUB_TYPE TEXT CHARACTER SET OCTETS), '
              || '_OCTETS ~~~~, _OCTETS ~~~~~~) || _OCTETS ~~~~, _OCTETS ~NULL~)';
  /* SMALLINT, INTEGER, BIGINT (also NUMERIC and DECIMAL): exact digits */
  IF (FTYPE IN (7, 8, 16)) THEN
  BEGIN
    E = 'COALESCE(CAST(# AS VARCHAR(50) CHARACTER SET OCTETS), _OCTETS ~NULL~)';
    L = 50;
  END
  /* DOUBLE PRECISION, FLOAT: texts that read back bit for bit */
  ELSE IF (FTYPE = 27) THEN
  BEGIN
    E = 'COALESCE(CAST(RPL_DOUBLE_LITERAL(#) AS VARCHAR(64) CHARACTER SET OCTETS), _OCTETS ~NULL~)';
    L = 64;
  END
  ELSE IF (FTYPE = 10) THEN
  BEGIN
    E = 'COALESCE(CAST(RPL_FLOAT_LITERAL(#) AS VARCHAR(64) CHARACTER SET OCTETS), _OCTETS ~NULL~)';
    L = 64;
  END
  /* CHAR, VARCHAR: quotes doubled; a long one through a BLOB, since the
     doubled text may pass the longest VARCHAR */
  ELSE IF (FTYPE IN (14, 37) AND FLEN <= 16000) THEN
  BEGIN
    E = 'COALESCE(' || TEXT_OPEN || ' || REPLACE(CAST(# AS VARCHAR(' || FLEN || ') CHARACTER SET OCTETS), '
        || '_OCTETS ~~~~, _OCTETS ~~~~~~) || _OCTETS ~~~~, _OCTETS ~NULL~)';
    L = CHAR_LENGTH(CSNAME) + 4 + 2 * FLEN;
  END
  ELSE IF (FTYPE IN (14, 37)) THEN
    E = TEXT_BLOB;
  /* BLOB of any subtype */
  ELSE IF (FTYPE = 261) THEN
    E = 'IIF(OCTET_LENGTH(#) > ' || BLIM || ', _OCTETS ~CAST(? AS BLOB SUB_TYPE BINARY)~, '
        || TEXT_BLOB || ')';
  /* DATE, TIME, TIMESTAMP */
  ELSE IF (FTYPE IN (12, 13, 35)) THEN
  BEGIN
    E = 'COALESCE(_OCTETS ~~~~ || CAST(# AS VARCHAR(30) CHARACTER SET OCTETS) || _OCTETS ~~~~, _OCTETS ~NULL~)';
    L = 32;
  END
  /* BOOLEAN */
  ELSE IF (FTYPE = 23) THEN
  BEGIN
    E = 'TRIM(CASE WHEN # IS NULL THEN _OCTETS ~NULL~ WHEN # THEN _OCTETS ~TRUE~ ELSE _OCTETS ~FALSE~ END)';
    L = 5;
  END
  E = REPLACE(REPLACE(E, '~', ''''), '#', P);
END

/* PSQL statement that adds a BLOB value P longer than a literal can be to
   the parameter values V (P of the trigger, or Q, its group under way) of
   the statement: its length in bytes as digits, a colon and its bytes. */
DECLARE FUNCTION PARAM_SQL (P VARCHAR(100), BLIM INTEGER, V VARCHAR(1))
RETURNS VARCHAR(1000)
AS
BEGIN
  RETURN REPLACE(REPLACE(
    'IF (OCTET_LENGTH(#) > ' || BLIM || ') THEN ' || V || ' = COALESCE(' || V || ', _OCTETS ~~) || '
    || 'CAST(OCTET_LENGTH(#) AS VARCHAR(20) CHARACTER SET OCTETS) || _OCTETS ~:~ || '
    || 'CAST(# AS BLOB SUB_TYPE BINARY); ', '~', ''''), '#', P);
END

/* Adds the piece E (an expression of declared length L, -1 for a BLOB) to a
   concatenation under way: X and G, its part that is a BLOB (the groups
   done, and the group under way of GN pieces), then R, the text run after
   it, which is kept a VARCHAR of up to 32000 bytes (a VARCHAR costs the
   trigger far less than a BLOB concatenation). With L = -2 (E NULL) the
   concatenation ends: X is then all of it (a row of one text run stays a
   VARCHAR).

   The groups: each BLOB concatenation copies both its sides, so a chain of
   n pieces joined one after the other copies its first pieces n times over
   (a row of many long BLOBs took the trigger seconds). So the pieces are
   joined in groups of 16, and the groups then one after the other, which
   copies each piece at most 16 times and once more for each later group.
   A run of text is made a BLOB when it opens a group, so that each group
   is a BLOB concatenation. */
DECLARE PROCEDURE ADD_PIECE (X BLOB SUB_TYPE TEXT, G BLOB SUB_TYPE TEXT, GN INTEGER, R BLOB SUB_TYPE TEXT,
                             RL INTEGER, E BLOB SUB_TYPE TEXT, L INTEGER)
RETURNS (NX BLOB SUB_TYPE TEXT, NG BLOB SUB_TYPE TEXT, NGN INTEGER, NR BLOB SUB_TYPE TEXT, NRL INTEGER)
AS
DECLARE VARIABLE PIECE BLOB SUB_TYPE TEXT;
DECLARE VARIABLE TEXT  BOOLEAN;
DECLARE VARIABLE STEP  INTEGER = 0;
BEGIN
  NX = X;
  NG = G;
  NGN = GN;
  NR = R;
  NRL = RL;
  IF (L >= 0 AND (OCTET_LENGTH(NR) = 0 OR NRL + L <= 32000)) THEN
  BEGIN
    NR = IIF(OCTET_LENGTH(NR) = 0, E, NR || ' || ' || E);
    NRL = NRL + L;
    EXIT;
  END
  IF (L = -2 AND OCTET_LENGTH(NX) = 0 AND NGN = 0) THEN
  BEGIN
    NX = NR;
    EXIT;
  END
  /* into the group: the run so far (step 0), then a BLOB piece (step 1) */
  WHILE (STEP < 2) DO
  BEGIN
    PIECE = NULL;
    IF (STEP = 0 AND OCTET_LENGTH(NR) > 0) THEN
    BEGIN
      PIECE = NR;
      TEXT = TRUE;
      NR = '';
      NRL = 0;
    END
    IF (STEP = 1 AND L = -1) THEN
    BEGIN
      PIECE = E;
      TEXT = FALSE;
    END
    IF (PIECE IS NOT NULL) THEN
    BEGIN
      IF (NGN = 0) THEN
        NG = IIF(TEXT, 'CAST((' || PIECE || ') AS BLOB SUB_TYPE TEXT CHARACTER SET OCTETS)', PIECE);
      ELSE
        NG = NG || ' || ' || IIF(TEXT, '(' || PIECE || ')', PIECE);
      NGN = NGN + 1;
      IF (NGN >= 16) THEN
      BEGIN
        NX = IIF(OCTET_LENGTH(NX) = 0, '(' || NG || ')', NX || ' || (' || NG || ')');
        NG = '';
        NGN = 0;
      END
    END
    STEP = STEP + 1;
  END
  IF (L >= 0) THEN
  BEGIN
    NR = E;
    NRL = L;
  END
  IF (L = -2 AND NGN > 0) THEN
  BEGIN
    NX = IIF(OCTET_LENGTH(NX) = 0, NG, NX || ' || (' || NG || ')');
    NG = '';
    NGN = 0;
  END
END

BEGIN
  TBL = UPPER(TRIM(TABLE_NAME));
  QT = '"' || REPLACE(TBL, '"', '""') || '"';
  TRG = '"' || REPLACE(SUBSTRING('RPL$' || TBL FROM 1 FOR 31), '"', '""') || '"';
  LT = OCT(TBL);
  ALL_FIELDS = COALESCE(ALL_FIELDS, 1);

  IF (NOT EXISTS (SELECT 1 FROM RDB$RELATIONS R
                   WHERE R.RDB$RELATION_NAME = :TBL AND R.RDB$VIEW_BLR IS NULL
                     AND COALESCE(R.RDB$SYSTEM_FLAG, 0) = 0)) THEN
    EXCEPTION E_RPL_SETUP 'Table ' || TBL || ' does not exist';

  /* Every stored column is carried, or the table is refused: a column the
     log left out would differ on the receivers for good. The statements
     name columns in WIN1251, the set of this procedure's texts: a name with
     another character is refused by its position (its name cannot be shown
     over a WIN1251 connection, as vessyn's). */
  FOR SELECT RF.RDB$FIELD_POSITION, RF.RDB$FIELD_NAME FROM RDB$RELATION_FIELDS RF
       WHERE RF.RDB$RELATION_NAME = :TBL
       ORDER BY RF.RDB$FIELD_POSITION
        INTO POS, UNAME
  DO
  BEGIN
    FLD = TRIM(UNAME);
    WHEN ANY DO
      EXCEPTION E_RPL_SETUP 'Column ' || (POS + 1) || ' of ' || TBL
                            || ' cannot be logged: its name has a character that WIN1251 lacks';
  END
  FOR SELECT FLD, FTYPE, FSUB, FLEN, CSNAME, BLIM, DIMS FROM COLUMNS_OF(:TBL)
        INTO FLD, FTYPE, FSUB, FLEN, CSNAME, BLIM, DIMS
  DO
  BEGIN
    IF (DIMS > 0) THEN
      EXCEPTION E_RPL_SETUP 'Column ' || TBL || '.' || FLD || ' cannot be logged: it is an array';
    EXECUTE PROCEDURE VALUE_SQL('NEW.X', FTYPE, FSUB, FLEN, CSNAME, BLIM) RETURNING_VALUES LIT, LEN;
    IF (LIT IS NULL) THEN
      EXCEPTION E_RPL_SETUP 'Column ' || TBL || '.' || FLD || ' cannot be logged: its type (' || FTYPE
                            || ') is not one the log carries';
  END

  /* The key, which must name one row: the primary key, else a unique
     constraint, else a unique index, on columns that are all NOT NULL (a
     unique key lets many rows hold NULL); of several, the one of fewest
     columns, then by name. Expression indices and inactive ones do not
     count. */
  KEYIDX = NULL;
  FOR SELECT I.RDB$INDEX_NAME
        FROM RDB$INDICES I
        LEFT JOIN RDB$RELATION_CONSTRAINTS RC ON RC.RDB$INDEX_NAME = I.RDB$INDEX_NAME
       WHERE I.RDB$RELATION_NAME = :TBL AND I.RDB$UNIQUE_FLAG = 1
         AND COALESCE(I.RDB$INDEX_INACTIVE, 0) = 0 AND I.RDB$EXPRESSION_BLR IS NULL
         AND (RC.RDB$CONSTRAINT_TYPE IS NOT DISTINCT FROM 'PRIMARY KEY'
              OR NOT EXISTS (
                   SELECT 1
                     FROM RDB$INDEX_SEGMENTS S
                     LEFT JOIN RDB$RELATION_FIELDS RF
                       ON RF.RDB$RELATION_NAME = :TBL AND RF.RDB$FIELD_NAME = S.RDB$FIELD_NAME
                     LEFT JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE
                    WHERE S.RDB$INDEX_NAME = I.RDB$INDEX_NAME
                      AND COALESCE(RF.RDB$NULL_FLAG, 0) = 0 AND COALESCE(F.RDB$NULL_FLAG, 0) = 0))
       ORDER BY CASE RC.RDB$CONSTRAINT_TYPE WHEN 'PRIMARY KEY' THEN 0 WHEN 'UNIQUE' THEN 1 ELSE 2 END,
                I.RDB$SEGMENT_COUNT, I.RDB$INDEX_NAME
        INTO KEYIDX
  DO
    LEAVE;
  IF (KEYIDX IS NULL) THEN
    EXCEPTION E_RPL_SETUP 'Table ' || TBL || ' has no key that names one row: neither a primary key nor a '
                          || 'unique constraint or unique index on NOT NULL columns';

  FOR SELECT TRIM(S.RDB$FIELD_NAME), C.FTYPE, C.FSUB, C.FLEN, C.CSNAME, C.BLIM
        FROM RDB$INDEX_SEGMENTS S
        LEFT JOIN COLUMNS_OF(:TBL) C ON C.FLD = TRIM(S.RDB$FIELD_NAME)
       WHERE S.RDB$INDEX_NAME = :KEYIDX
       ORDER BY S.RDB$FIELD_POSITION
        INTO FLD, FTYPE, FSUB, FLEN, CSNAME, BLIM
  DO
  BEGIN
    QF = '"' || REPLACE(FLD, '"', '""') || '"';
    LIT = NULL;
    IF (FTYPE IS NOT NULL) THEN
      EXECUTE PROCEDURE VALUE_SQL('OLD.' || QF, FTYPE, FSUB, FLEN, CSNAME, BLIM) RETURNING_VALUES LIT, LEN;
    IF (LIT IS NULL OR LEN < 0) THEN
      EXCEPTION E_RPL_SETUP 'Key column ' || TBL || '.' || FLD || ' cannot be logged';
    IF (KEYCOLS = '') THEN
    BEGIN
      KEYWHERE = OCT(' WHERE ' || QF || ' = ') || ' || ' || LIT;
      KEYCHANGED = 'OLD.' || QF || ' IS DISTINCT FROM NEW.' || QF;
      KEYCOLS = QF;
    END
    ELSE
    BEGIN
      KEYWHERE = KEYWHERE || ' || ' || OCT(' AND ' || QF || ' = ') || ' || ' || LIT;
      KEYCHANGED = KEYCHANGED || ' OR OLD.' || QF || ' IS DISTINCT FROM NEW.' || QF;
      KEYCOLS = KEYCOLS || ', ' || QF;
    END
  END

  /* the columns the log carries; with more than 16 of them (of their
     BLOBs) the trigger joins the changed columns (the parameter values) in
     groups of 16, as ADD_PIECE does: S2 (Q) holds the group under way */
  SELECT COUNT(*), COUNT(IIF(FTYPE = 261, 1, NULL)) FROM COLUMNS_OF(:TBL) INTO NCOLS, NBLOBS;
  SV = IIF(NCOLS > 16, 'S2', 'S');
  PV = IIF(NBLOBS > 16, 'Q', 'P');
  NCOLS = 0;
  NBLOBS = 0;
  FOR SELECT FLD, FTYPE, FSUB, FLEN, CSNAME, BLIM FROM COLUMNS_OF(:TBL)
        INTO FLD, FTYPE, FSUB, FLEN, CSNAME, BLIM
  DO
  BEGIN
    QF = '"' || REPLACE(FLD, '"', '""') || '"';
    EXECUTE PROCEDURE VALUE_SQL('NEW.' || QF, FTYPE, FSUB, FLEN, CSNAME, BLIM) RETURNING_VALUES LIT, LEN;
    IF (LIT IS NOT NULL) THEN
    BEGIN
      IF (COLS = '') THEN
      BEGIN
        CHANGED = 'OLD.' || QF || ' IS DISTINCT FROM NEW.' || QF;
        COLS = QF;
      END
      ELSE
      BEGIN
        CHANGED = CHANGED || ' OR OLD.' || QF || ' IS DISTINCT FROM NEW.' || QF;
        COLS = COLS || ', ' || QF;
      END
      IF (FTYPE = 261) THEN PARAMS = PARAMS || PARAM_SQL('NEW.' || QF, BLIM, PV);
      SETS = SETS || 'IF (OLD.' || QF || ' IS DISTINCT FROM NEW.' || QF || ') THEN BEGIN ' || SV || ' = '
             || SV || ' || (' || OCT(', ' || QF || ' = ') || ' || ' || LIT || '); '
             || IIF(FTYPE = 261, PARAM_SQL('NEW.' || QF, BLIM, PV), '') || 'END ';
      NCOLS = NCOLS + 1;
      IF (FTYPE = 261) THEN NBLOBS = NBLOBS + 1;
      IF (SV = 'S2' AND MOD(NCOLS, 16) = 0) THEN SETS = SETS || S_JOIN;
      IF (PV = 'Q' AND FTYPE = 261 AND MOD(NBLOBS, 16) = 0) THEN
      BEGIN
        PARAMS = PARAMS || P_JOIN;
        SETS = SETS || P_JOIN;
      END
    END
  END
  IF (SV = 'S2') THEN SETS = SETS || S_JOIN;
  IF (PV = 'Q') THEN
  BEGIN
    PARAMS = PARAMS || P_JOIN;
    SETS = SETS || P_JOIN;
  END

  IF (COLS = '') THEN
    EXCEPTION E_RPL_SETUP 'Table ' || TBL || ' has no column that can be logged';

  /* the whole row: UPDATE OR INSERT INTO "T" (...) VALUES (...) MATCHING (key) */
  SEP = OCT('UPDATE OR INSERT INTO ' || QT || ' (' || COLS || ') VALUES (');
  EXECUTE PROCEDURE ADD_PIECE(INS_X, INS_G, INS_GN, INS_R, INS_L, SEP, OCTET_LENGTH(SEP))
    RETURNING_VALUES INS_X, INS_G, INS_GN, INS_R, INS_L;
  SEP = NULL;
  FOR SELECT FLD, FTYPE, FSUB, FLEN, CSNAME, BLIM FROM COLUMNS_OF(:TBL)
        INTO FLD, FTYPE, FSUB, FLEN, CSNAME, BLIM
  DO
  BEGIN
    EXECUTE PROCEDURE VALUE_SQL('NEW."' || REPLACE(FLD, '"', '""') || '"', FTYPE, FSUB, FLEN, CSNAME, BLIM)
      RETURNING_VALUES LIT, LEN;
    IF (LIT IS NOT NULL) THEN
    BEGIN
      IF (SEP IS NOT NULL) THEN
        EXECUTE PROCEDURE ADD_PIECE(INS_X, INS_G, INS_GN, INS_R, INS_L, SEP, 2)
          RETURNING_VALUES INS_X, INS_G, INS_GN, INS_R, INS_L;
      SEP = OCT(', ');
      EXECUTE PROCEDURE ADD_PIECE(INS_X, INS_G, INS_GN, INS_R, INS_L, LIT, LEN)
        RETURNING_VALUES INS_X, INS_G, INS_GN, INS_R, INS_L;
    END
  END
  SEP = OCT(') MATCHING (' || KEYCOLS || ')');
  EXECUTE PROCEDURE ADD_PIECE(INS_X, INS_G, INS_GN, INS_R, INS_L, SEP, OCTET_LENGTH(SEP))
    RETURNING_VALUES INS_X, INS_G, INS_GN, INS_R, INS_L;
  EXECUTE PROCEDURE ADD_PIECE(INS_X, INS_G, INS_GN, INS_R, INS_L, NULL, -2)
    RETURNING_VALUES INS_X, INS_G, INS_GN, INS_R, INS_L;

  LOG_HEAD = 'INSERT INTO RPL_LOG (TABLE_NAME, OPERATION, RPL_SQL, RPL_PARAMS) VALUES (' || LT || ', ';
  SRC = 'CREATE OR ALTER TRIGGER ' || TRG || ' FOR ' || QT
     || ' ACTIVE AFTER INSERT OR UPDATE OR DELETE POSITION 32000 AS '
     || 'DECLARE VARIABLE S BLOB SUB_TYPE TEXT CHARACTER SET OCTETS; '
     || 'DECLARE VARIABLE P BLOB SUB_TYPE BINARY; '
     || IIF(SV = 'S2', 'DECLARE VARIABLE S2 BLOB SUB_TYPE TEXT CHARACTER SET OCTETS; ', '')
     || IIF(PV = 'Q', 'DECLARE VARIABLE Q BLOB SUB_TYPE BINARY; ', '')
     || 'DECLARE VARIABLE K BOOLEAN; '
     || 'BEGIN '
     || 'IF (RDB$GET_CONTEXT(' || Q || 'USER_TRANSACTION' || Q || ', ' || Q || 'RPL_REPLICATING_NOW'
     || Q || ') IS NOT DISTINCT FROM ' || Q || '1' || Q || ') THEN EXIT; '
     || 'IF (UPDATING) THEN IF (NOT (' || CHANGED || ')) THEN EXIT; '
     || 'K = UPDATING AND (' || KEYCHANGED || '); '
     || 'IF (DELETING OR K) THEN ' || LOG_HEAD || Q || 'D' || Q || ', '
     || OCT('DELETE FROM ' || QT) || ' || ' || KEYWHERE || ', NULL); '
     || 'IF (INSERTING OR K' || IIF(ALL_FIELDS = 0, '', ' OR UPDATING') || ') THEN BEGIN '
     || PARAMS
     || LOG_HEAD || 'IIF(INSERTING OR :K, ' || Q || 'I' || Q || ', ' || Q || 'U' || Q || '), '
     || INS_X || ', :P); '
     || 'END ';
  IF (ALL_FIELDS = 0) THEN
    SRC = SRC
     || 'ELSE IF (UPDATING) THEN BEGIN '
     || 'S = _OCTETS ' || Q || Q || '; '
     || IIF(SV = 'S2', 'S2 = _OCTETS ' || Q || Q || '; ', '')
     || SETS
     || 'IF (OCTET_LENGTH(S) > 0) THEN '
     || LOG_HEAD || Q || 'U' || Q || ', CAST(' || OCT('UPDATE ' || QT || ' SET ')
     || ' AS BLOB SUB_TYPE TEXT CHARACTER SET OCTETS) || SUBSTRING(:S FROM 3) || (' || KEYWHERE || '), :P); '
     || 'END ';
  SRC = SRC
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
DECLARE VARIABLE TRG  VARCHAR(31) CHARACTER SET UTF8;
DECLARE VARIABLE DDL  VARCHAR(100) CHARACTER SET UTF8;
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
  BEGIN
    DDL = 'DROP TRIGGER "' || REPLACE(TRG, '"', '""') || '"';
    EXECUTE STATEMENT DDL;
  END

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
