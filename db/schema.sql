/*
  schema.sql - core objects of a Vesmer trade and warehouse database.

  Holds: sequences and id triggers, the reference books (R_MEASURES,
  R_STORAGES, R_WORKERS, R_CONTRAGENTS, R_GROUPS, R_TOVAR), goods tags
  (TAG_NAMES, TAG_VALUES, CR_TOVAR_TAGS), delivery invoices (INC_DELIVERY,
  INC_DELIVERYBODY, and INC_DELIVERY_TOTALS, the running total of each
  invoice's lines), supplier price lists (INC_PRICE, INC_PRICEBODY), the
  goods movement journal M_TOVAR, stored import configurations
  (S_BLOCKYAML), the import view VW_INC_DELIVERYBODY and the procedures
  IMPORT_GETITEM, IMPORT_SETITEM and SELECT_RESTS.

  The database is created with DEFAULT CHARACTER SET WIN1251. The script is
  UTF-8 and is applied over a UTF8 connection.
  Statements end with a semicolon, PSQL blocks (inside SET TERM) with a caret.

  Conventions used throughout:
  - every table has an INTEGER key ID filled from its own sequence by a
    BEFORE INSERT trigger when the insert does not give one
  - an optional reference given as 0 is stored as NULL, so that clients and
    imports may send 0 for "none" without breaking the foreign key
  - R_GROUPS is a tree whose root is the row with ID 0. Top-level groups
    have PARENT = 0, the root itself has PARENT NULL.
*/

/* ---------------------------------------------------------------- */
/* Sequences                                                         */
/* ---------------------------------------------------------------- */

CREATE SEQUENCE GEN_R_MEASURES_ID;
CREATE SEQUENCE GEN_R_STORAGES_ID;
CREATE SEQUENCE GEN_R_WORKERS_ID;
CREATE SEQUENCE GEN_R_CONTRAGENTS_ID;
CREATE SEQUENCE GEN_R_GROUPS_ID;
CREATE SEQUENCE GEN_R_TOVAR_ID;
CREATE SEQUENCE GEN_TAG_NAMES_ID;
CREATE SEQUENCE GEN_TAG_VALUES_ID;
CREATE SEQUENCE GEN_INC_DELIVERY_ID;
CREATE SEQUENCE GEN_INC_DELIVERYBODY_ID;
CREATE SEQUENCE GEN_INC_PRICE_ID;
CREATE SEQUENCE GEN_INC_PRICEBODY_ID;
CREATE SEQUENCE GEN_M_TOVAR_ID;
CREATE SEQUENCE GEN_S_BLOCKYAML_ID;

/* ---------------------------------------------------------------- */
/* Reference books                                                   */
/* ---------------------------------------------------------------- */

/* Units of measurement. CODE is the national classifier code of the
   unit (2009 for pieces, 0301 for kilograms). IS_FRACTIONAL marks units
   sold in fractions (weight, volume). */
CREATE TABLE R_MEASURES (
  ID              INTEGER NOT NULL,
  NAME            VARCHAR(50) NOT NULL,
  SHORT_NAME      VARCHAR(10),
  CODE            CHAR(4),
  IS_FRACTIONAL   BOOLEAN DEFAULT FALSE NOT NULL,
  PRECISION_DIGITS SMALLINT DEFAULT 0 NOT NULL,
  CONSTRAINT PK_R_MEASURES PRIMARY KEY (ID),
  CONSTRAINT UQ_R_MEASURES_NAME UNIQUE (NAME)
);

/* Warehouses and shops. STORAGE_TYPE: 0 warehouse, 1 shop, 2 workshop. */
CREATE TABLE R_STORAGES (
  ID              INTEGER NOT NULL,
  NAME            VARCHAR(100) NOT NULL,
  ADDRESS         VARCHAR(250),
  STORAGE_TYPE    SMALLINT DEFAULT 0 NOT NULL,
  IS_ACTIVE       BOOLEAN DEFAULT TRUE NOT NULL,
  OPEN_TIME       TIME,
  CLOSE_TIME      TIME,
  NOTE            BLOB SUB_TYPE TEXT,
  CONSTRAINT PK_R_STORAGES PRIMARY KEY (ID),
  CONSTRAINT UQ_R_STORAGES_NAME UNIQUE (NAME)
);

/* Workers (users of the programs). RIGHTS is a bit mask of granted
   rights, PASS the password hash. STORAGE_ID is the usual workplace. */
CREATE TABLE R_WORKERS (
  ID              INTEGER NOT NULL,
  NAME            VARCHAR(100),
  LOGIN           VARCHAR(30) NOT NULL,
  PASS            VARCHAR(64),
  RIGHTS          INTEGER DEFAULT 0 NOT NULL,
  POSITION_NAME   VARCHAR(60),
  PHONE           VARCHAR(20),
  TAX_ID          CHAR(10),
  STORAGE_ID      INTEGER,
  HIRE_DATE       DATE,
  IS_ACTIVE       BOOLEAN DEFAULT TRUE NOT NULL,
  LAST_LOGIN      TIMESTAMP,
  PHOTO           BLOB SUB_TYPE BINARY,
  CONSTRAINT PK_R_WORKERS PRIMARY KEY (ID),
  CONSTRAINT UQ_R_WORKERS_LOGIN UNIQUE (LOGIN),
  CONSTRAINT FK_R_WORKERS_STORAGE FOREIGN KEY (STORAGE_ID) REFERENCES R_STORAGES (ID)
);

/* Contragents: suppliers and customers.
   CTYPE: 0 other, 1 supplier, 2 customer, 3 supplier and customer.
   EDRPOU is the state register code (8 digits for companies, 10 for
   private entrepreneurs) and is unique when given. IPN is the VAT number.
   DISCOUNT is the customer discount in per cent. */
CREATE TABLE R_CONTRAGENTS (
  ID              INTEGER NOT NULL,
  NAME            VARCHAR(250) NOT NULL,
  ALIAS           VARCHAR(100),
  CTYPE           SMALLINT DEFAULT 0 NOT NULL,
  EDRPOU          VARCHAR(10),
  IPN             VARCHAR(12),
  ADDRESS         VARCHAR(250),
  PHONE           VARCHAR(30),
  EMAIL           VARCHAR(100),
  DISCOUNT        NUMERIC(5,2) DEFAULT 0,
  CREDIT_LIMIT    NUMERIC(15,2),
  IS_VAT_PAYER    BOOLEAN DEFAULT FALSE NOT NULL,
  CREATED_AT      TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  NOTE            BLOB SUB_TYPE TEXT,
  CONSTRAINT PK_R_CONTRAGENTS PRIMARY KEY (ID),
  CONSTRAINT UQ_R_CONTRAGENTS_EDRPOU UNIQUE (EDRPOU)
);

/* Goods categories, a tree. PARENT = 0 is the top level (the root row
   ID 0 is created below). DELETED = 1 marks a category hidden from the
   programs. Names are not unique: the same name may appear under
   different parents, and a hidden category may be created again. MARKUP is
   the default sale markup in per cent. */
CREATE TABLE R_GROUPS (
  ID              INTEGER NOT NULL,
  NAME            VARCHAR(100) NOT NULL,
  PARENT          INTEGER DEFAULT 0,
  DELETED         SMALLINT DEFAULT 0,
  SORT_ORDER      SMALLINT DEFAULT 0,
  MARKUP          NUMERIC(4,2),
  CONSTRAINT PK_R_GROUPS PRIMARY KEY (ID),
  CONSTRAINT FK_R_GROUPS_PARENT FOREIGN KEY (PARENT) REFERENCES R_GROUPS (ID)
);
CREATE INDEX IX_R_GROUPS_PARENT_NAME ON R_GROUPS (PARENT, NAME);

/* Goods. TOVAR_TYPE: 1 goods, 2 service, 3 set. EAN13 is the bar code as a
   number. CODE is the internal goods code (the item's id padded to six
   digits when not given). CAGENT_ID is the main supplier, ARTICLE the
   supplier's article. UKTZED is the customs classification code.
   WEIGHT is in kilograms, MIN_REST the stock level below which the item is
   reordered. */
CREATE TABLE R_TOVAR (
  ID              INTEGER NOT NULL,
  NAME            VARCHAR(250) NOT NULL,
  SECNAME         VARCHAR(250),
  SHORTDESC       VARCHAR(500),
  CODE            VARCHAR(20),
  ARTICLE         VARCHAR(50),
  EAN13           BIGINT,
  GROUP_ID        INTEGER DEFAULT 0 NOT NULL,
  MEASURE_ID      INTEGER,
  CAGENT_ID       INTEGER,
  TOVAR_TYPE      SMALLINT DEFAULT 1 NOT NULL,
  PRICE_IN        NUMERIC(15,2),
  PRICE_OUT       NUMERIC(15,2),
  VAT_RATE        NUMERIC(4,2) DEFAULT 20,
  WEIGHT          FLOAT,
  MIN_REST        DOUBLE PRECISION,
  UKTZED          CHAR(10),
  IS_WEIGHED      BOOLEAN DEFAULT FALSE NOT NULL,
  DELETED         SMALLINT DEFAULT 0 NOT NULL,
  CREATED_AT      TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  DESCRIPTION     BLOB SUB_TYPE TEXT,
  PHOTO           BLOB SUB_TYPE BINARY,
  CONSTRAINT PK_R_TOVAR PRIMARY KEY (ID),
  CONSTRAINT FK_R_TOVAR_GROUP FOREIGN KEY (GROUP_ID) REFERENCES R_GROUPS (ID),
  CONSTRAINT FK_R_TOVAR_MEASURE FOREIGN KEY (MEASURE_ID) REFERENCES R_MEASURES (ID),
  CONSTRAINT FK_R_TOVAR_CAGENT FOREIGN KEY (CAGENT_ID) REFERENCES R_CONTRAGENTS (ID)
);
CREATE INDEX IX_R_TOVAR_EAN13 ON R_TOVAR (EAN13);
CREATE INDEX IX_R_TOVAR_ARTICLE ON R_TOVAR (ARTICLE);
CREATE INDEX IX_R_TOVAR_NAME ON R_TOVAR (NAME);
/* The imports look goods up by name without regard to letter case, with
   the predicate UPPER(T.NAME) = UPPER(...): this very expression. */
CREATE INDEX IX_R_TOVAR_NAME_UPPER ON R_TOVAR COMPUTED BY (UPPER(NAME));

/* ---------------------------------------------------------------- */
/* Goods tags                                                        */
/* ---------------------------------------------------------------- */

/* Tag names (brand, country of origin, ...). */
CREATE TABLE TAG_NAMES (
  ID              INTEGER NOT NULL,
  NAME            VARCHAR(100) NOT NULL,
  CONSTRAINT PK_TAG_NAMES PRIMARY KEY (ID),
  CONSTRAINT UQ_TAG_NAMES_NAME UNIQUE (NAME)
);

/* The values known for each tag. */
CREATE TABLE TAG_VALUES (
  ID              INTEGER NOT NULL,
  TAG_ID          INTEGER NOT NULL,
  TAG_VALUE       VARCHAR(250) NOT NULL,
  CONSTRAINT PK_TAG_VALUES PRIMARY KEY (ID),
  CONSTRAINT FK_TAG_VALUES_TAG FOREIGN KEY (TAG_ID) REFERENCES TAG_NAMES (ID) ON DELETE CASCADE
);
CREATE INDEX IX_TAG_VALUES_VALUE ON TAG_VALUES (TAG_ID, TAG_VALUE);

/* Goods to tag values: one value of each tag per goods item.
   TAG_VALUE holds the ID of the TAG_VALUES row. */
CREATE TABLE CR_TOVAR_TAGS (
  TOVAR_ID        INTEGER NOT NULL,
  TAG_ID          INTEGER NOT NULL,
  TAG_VALUE       INTEGER NOT NULL,
  CONSTRAINT PK_CR_TOVAR_TAGS PRIMARY KEY (TOVAR_ID, TAG_ID),
  CONSTRAINT FK_CR_TOVAR_TAGS_TOVAR FOREIGN KEY (TOVAR_ID) REFERENCES R_TOVAR (ID) ON DELETE CASCADE,
  CONSTRAINT FK_CR_TOVAR_TAGS_TAG FOREIGN KEY (TAG_ID) REFERENCES TAG_NAMES (ID) ON DELETE CASCADE,
  CONSTRAINT FK_CR_TOVAR_TAGS_VALUE FOREIGN KEY (TAG_VALUE) REFERENCES TAG_VALUES (ID) ON DELETE CASCADE
);

/* ---------------------------------------------------------------- */
/* Delivery invoices                                                 */
/* ---------------------------------------------------------------- */

/* Invoice headers. EXT_CONTRAGENT is the supplier, EXT_DOC_NUM and
   EXT_DOC_DATE the supplier's own number and date. STORAGE_ID is the
   receiving warehouse (the first warehouse when not given). SUMMA is kept
   equal to the sum of the lines. RATE is the currency rate to UAH. */
CREATE TABLE INC_DELIVERY (
  ID              INTEGER NOT NULL,
  DOC_NUM         VARCHAR(30),
  DOC_DATE        DATE DEFAULT CURRENT_DATE NOT NULL,
  DOC_TIME        TIME,
  EXT_CONTRAGENT  INTEGER,
  EXT_DOC_NUM     VARCHAR(30),
  EXT_DOC_DATE    DATE,
  STORAGE_ID      INTEGER,
  WORKER_ID       INTEGER,
  SUMMA           NUMERIC(15,2) DEFAULT 0 NOT NULL,
  VAT_SUMMA       NUMERIC(15,2),
  CURRENCY        CHAR(3) DEFAULT 'UAH' NOT NULL,
  RATE            DECIMAL(18,4) DEFAULT 1,
  IS_PAID         BOOLEAN DEFAULT FALSE NOT NULL,
  NOTE            VARCHAR(500),
  CREATED_AT      TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  CONSTRAINT PK_INC_DELIVERY PRIMARY KEY (ID),
  CONSTRAINT FK_INC_DELIVERY_CAGENT FOREIGN KEY (EXT_CONTRAGENT) REFERENCES R_CONTRAGENTS (ID),
  CONSTRAINT FK_INC_DELIVERY_STORAGE FOREIGN KEY (STORAGE_ID) REFERENCES R_STORAGES (ID),
  CONSTRAINT FK_INC_DELIVERY_WORKER FOREIGN KEY (WORKER_ID) REFERENCES R_WORKERS (ID)
);
CREATE DESCENDING INDEX IX_INC_DELIVERY_DATE ON INC_DELIVERY (DOC_DATE);

/* Invoice lines. PAPER_POS is the line number on the paper document
   (the next free number when not given). NAME, ARTICLE and EAN13 are the
   goods as the supplier wrote them, TOVAR_ID the goods item they stand for.
   QUANT is in the goods' unit, PRICE the purchase price, SUMMA the line
   amount (QUANT x PRICE when not given), PRICE_OUT the planned sale price. */
CREATE TABLE INC_DELIVERYBODY (
  ID              INTEGER NOT NULL,
  DELIVERY_ID     INTEGER NOT NULL,
  PAPER_POS       INTEGER NOT NULL,
  TOVAR_ID        INTEGER,
  GROUP_ID        INTEGER,
  NAME            VARCHAR(250),
  ARTICLE         VARCHAR(50),
  EAN13           VARCHAR(20),
  MEASURE_ID      INTEGER,
  QUANT           NUMERIC(15,3) DEFAULT 0 NOT NULL,
  PRICE           NUMERIC(15,2) DEFAULT 0 NOT NULL,
  SUMMA           NUMERIC(15,2) DEFAULT 0 NOT NULL,
  VAT_RATE        NUMERIC(4,2),
  PRICE_OUT       NUMERIC(15,2),
  EXPIRE_DATE     DATE,
  SERIAL          VARCHAR(30),
  CONSTRAINT PK_INC_DELIVERYBODY PRIMARY KEY (ID),
  CONSTRAINT UQ_INC_DELIVERYBODY_POS UNIQUE (DELIVERY_ID, PAPER_POS),
  CONSTRAINT FK_INC_DELIVERYBODY_DOC FOREIGN KEY (DELIVERY_ID) REFERENCES INC_DELIVERY (ID) ON DELETE CASCADE,
  CONSTRAINT FK_INC_DELIVERYBODY_TOVAR FOREIGN KEY (TOVAR_ID) REFERENCES R_TOVAR (ID),
  CONSTRAINT FK_INC_DELIVERYBODY_GROUP FOREIGN KEY (GROUP_ID) REFERENCES R_GROUPS (ID),
  CONSTRAINT FK_INC_DELIVERYBODY_MEASURE FOREIGN KEY (MEASURE_ID) REFERENCES R_MEASURES (ID)
);
/* The last paper position of an invoice, read as the first key of this
   index (SELECT FIRST 1 ... ORDER BY DELIVERY_ID DESC, PAPER_POS DESC),
   so numbering a new line does not read the invoice's other lines. */
CREATE DESCENDING INDEX IX_INC_DELIVERYBODY_LASTPOS ON INC_DELIVERYBODY (DELIVERY_ID, PAPER_POS);

/* The running total of each invoice's lines: the sum of SUMMA over its
   INC_DELIVERYBODY rows. The lines' trigger adds each change to it and
   copies it into INC_DELIVERY.SUMMA, so a line change does not add up the
   other lines again. The header's trigger starts it at 0 for a new invoice
   and removes it with the invoice. An invoice without a row here (one made
   while the triggers were off) gets it from its lines on its next line
   change. */
CREATE TABLE INC_DELIVERY_TOTALS (
  DELIVERY_ID     INTEGER NOT NULL,
  LINES_SUMMA     NUMERIC(18,2) DEFAULT 0 NOT NULL,
  CONSTRAINT PK_INC_DELIVERY_TOTALS PRIMARY KEY (DELIVERY_ID)
);

/* ---------------------------------------------------------------- */
/* Supplier price lists                                              */
/* ---------------------------------------------------------------- */

/* Price-list headers. EXT_CONTRAGENT is the supplier. RATE is the
   currency rate to UAH. */
CREATE TABLE INC_PRICE (
  ID              INTEGER NOT NULL,
  DOC_NUM         VARCHAR(30),
  DOC_DATE        DATE DEFAULT CURRENT_DATE NOT NULL,
  EXT_CONTRAGENT  INTEGER,
  VALID_FROM      DATE,
  VALID_TO        DATE,
  CURRENCY        CHAR(3) DEFAULT 'UAH' NOT NULL,
  RATE            DOUBLE PRECISION DEFAULT 1,
  WORKER_ID       INTEGER,
  NOTE            VARCHAR(500),
  CREATED_AT      TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  CONSTRAINT PK_INC_PRICE PRIMARY KEY (ID),
  CONSTRAINT FK_INC_PRICE_CAGENT FOREIGN KEY (EXT_CONTRAGENT) REFERENCES R_CONTRAGENTS (ID),
  CONSTRAINT FK_INC_PRICE_WORKER FOREIGN KEY (WORKER_ID) REFERENCES R_WORKERS (ID)
);

/* Price-list lines. TOVAR_ID and GROUP_ID are the goods item and the
   category the line was matched to. NAME, ARTICLE, EAN13 and UNIT are the
   supplier's texts. PRICE is the supplier's price, PRICE_RRP the
   recommended retail price, STOCK_QTY the quantity the supplier has. */
CREATE TABLE INC_PRICEBODY (
  ID              INTEGER NOT NULL,
  PRICE_ID        INTEGER NOT NULL,
  TOVAR_ID        INTEGER,
  GROUP_ID        INTEGER,
  NAME            VARCHAR(250),
  ARTICLE         VARCHAR(50),
  EAN13           VARCHAR(20),
  UNIT            VARCHAR(20),
  PRICE           NUMERIC(15,2),
  PRICE_RRP       NUMERIC(15,2),
  STOCK_QTY       DOUBLE PRECISION,
  NOTE            VARCHAR(500),
  CONSTRAINT PK_INC_PRICEBODY PRIMARY KEY (ID),
  CONSTRAINT FK_INC_PRICEBODY_DOC FOREIGN KEY (PRICE_ID) REFERENCES INC_PRICE (ID) ON DELETE CASCADE,
  CONSTRAINT FK_INC_PRICEBODY_TOVAR FOREIGN KEY (TOVAR_ID) REFERENCES R_TOVAR (ID),
  CONSTRAINT FK_INC_PRICEBODY_GROUP FOREIGN KEY (GROUP_ID) REFERENCES R_GROUPS (ID)
);

/* ---------------------------------------------------------------- */
/* Goods movement journal                                            */
/* ---------------------------------------------------------------- */

/* One row per goods movement of a document line, written by the
   documents' triggers (here: the delivery invoice lines). AMOUNT moves
   from SND_STORAGE to RCV_STORAGE, either may be NULL (outside the
   enterprise). DOC_TYPE is the document's table name, DOC_ID its header,
   POS_ID its line. TOVAR_CODE is the goods code at the time of the move.
   Stock is the sum of what came into a warehouse less what left it. */
CREATE TABLE M_TOVAR (
  ID              INTEGER NOT NULL,
  TOVAR_ID        INTEGER NOT NULL,
  TOVAR_CODE      VARCHAR(20),
  DATE_OP         DATE NOT NULL,
  AMOUNT          NUMERIC(15,3) NOT NULL,
  PRICE           NUMERIC(15,2),
  POS_ID          INTEGER,
  DOC_ID          INTEGER,
  DOC_TYPE        VARCHAR(31),
  SND_STORAGE     INTEGER,
  RCV_STORAGE     INTEGER,
  CONSTRAINT PK_M_TOVAR PRIMARY KEY (ID),
  CONSTRAINT FK_M_TOVAR_TOVAR FOREIGN KEY (TOVAR_ID) REFERENCES R_TOVAR (ID)
);
CREATE INDEX IX_M_TOVAR_TOVAR_DATE ON M_TOVAR (TOVAR_ID, DATE_OP);
/* POS_ID too: a changed or deleted document line finds its own
   movements without reading those of the document's other lines. */
CREATE INDEX IX_M_TOVAR_DOC ON M_TOVAR (DOC_TYPE, DOC_ID, POS_ID);

/* ---------------------------------------------------------------- */
/* Import configurations                                             */
/* ---------------------------------------------------------------- */

/* Stored import configurations, chosen by the block_id of an upload.
   BLOCK_CONTENT is the configuration text (import_type, file_type,
   mapping_rules, processing_rules, hierarchy_rules, virtual_fields,
   tag_rules). */
CREATE TABLE S_BLOCKYAML (
  ID              INTEGER NOT NULL,
  NAME            VARCHAR(100),
  BLOCK_CONTENT   BLOB SUB_TYPE TEXT,
  CREATED_AT      TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  CONSTRAINT PK_S_BLOCKYAML PRIMARY KEY (ID)
);

/* The root of the category tree. Everything that has no other category
   belongs here, and SELECT_RESTS reads group 0 as "all groups". */
INSERT INTO R_GROUPS (ID, NAME, PARENT, DELETED, SORT_ORDER) VALUES (0, 'Усі товари', NULL, 0, 0);

COMMIT;

/* ---------------------------------------------------------------- */
/* Import view of invoice lines                                      */
/* ---------------------------------------------------------------- */

/* Imported invoice lines are inserted here. The view has the columns of
   INC_DELIVERYBODY, the data columns as text, because an import sends
   every value as the text it read from the file. Its trigger trims the
   texts, reads an empty text as NULL, reads numbers with a decimal comma
   or with blanks between thousands, and when the line gives no goods id it
   looks the goods item up by bar code, article and name (the invoice's
   supplier taken into account). It does not create goods items. */
CREATE VIEW VW_INC_DELIVERYBODY (
  ID, DELIVERY_ID, PAPER_POS, TOVAR_ID, GROUP_ID, NAME, ARTICLE, EAN13,
  MEASURE_ID, QUANT, PRICE, SUMMA, VAT_RATE, PRICE_OUT, EXPIRE_DATE, SERIAL
) AS
SELECT
  B.ID,
  B.DELIVERY_ID,
  CAST(B.PAPER_POS AS VARCHAR(20)),
  CAST(B.TOVAR_ID AS VARCHAR(20)),
  CAST(B.GROUP_ID AS VARCHAR(20)),
  B.NAME,
  B.ARTICLE,
  B.EAN13,
  CAST(B.MEASURE_ID AS VARCHAR(20)),
  CAST(B.QUANT AS VARCHAR(40)),
  CAST(B.PRICE AS VARCHAR(40)),
  CAST(B.SUMMA AS VARCHAR(40)),
  CAST(B.VAT_RATE AS VARCHAR(40)),
  CAST(B.PRICE_OUT AS VARCHAR(40)),
  CAST(B.EXPIRE_DATE AS VARCHAR(20)),
  B.SERIAL
FROM INC_DELIVERYBODY B;

/* ---------------------------------------------------------------- */
/* Triggers                                                          */
/* ---------------------------------------------------------------- */

SET TERM ^ ;

CREATE TRIGGER R_MEASURES_BI FOR R_MEASURES
ACTIVE BEFORE INSERT POSITION 0
AS
BEGIN
  IF (NEW.ID IS NULL) THEN NEW.ID = NEXT VALUE FOR GEN_R_MEASURES_ID;
END^

CREATE TRIGGER R_STORAGES_BI FOR R_STORAGES
ACTIVE BEFORE INSERT POSITION 0
AS
BEGIN
  IF (NEW.ID IS NULL) THEN NEW.ID = NEXT VALUE FOR GEN_R_STORAGES_ID;
END^

CREATE TRIGGER R_WORKERS_BI FOR R_WORKERS
ACTIVE BEFORE INSERT POSITION 0
AS
BEGIN
  IF (NEW.ID IS NULL) THEN NEW.ID = NEXT VALUE FOR GEN_R_WORKERS_ID;
END^

CREATE TRIGGER R_WORKERS_BIU FOR R_WORKERS
ACTIVE BEFORE INSERT OR UPDATE POSITION 1
AS
BEGIN
  IF (NEW.STORAGE_ID = 0) THEN NEW.STORAGE_ID = NULL;
END^

CREATE TRIGGER R_CONTRAGENTS_BI FOR R_CONTRAGENTS
ACTIVE BEFORE INSERT POSITION 0
AS
BEGIN
  IF (NEW.ID IS NULL) THEN NEW.ID = NEXT VALUE FOR GEN_R_CONTRAGENTS_ID;
END^

CREATE TRIGGER R_CONTRAGENTS_BIU FOR R_CONTRAGENTS
ACTIVE BEFORE INSERT OR UPDATE POSITION 1
AS
BEGIN
  /* an empty register code means "not known", which may repeat */
  IF (TRIM(NEW.EDRPOU) = '') THEN NEW.EDRPOU = NULL;
END^

CREATE TRIGGER R_GROUPS_BI FOR R_GROUPS
ACTIVE BEFORE INSERT POSITION 0
AS
BEGIN
  IF (NEW.ID IS NULL) THEN NEW.ID = NEXT VALUE FOR GEN_R_GROUPS_ID;
END^

CREATE TRIGGER R_GROUPS_BIU FOR R_GROUPS
ACTIVE BEFORE INSERT OR UPDATE POSITION 1
AS
BEGIN
  /* every category except the root hangs somewhere: no parent is the top */
  IF (NEW.ID <> 0 AND NEW.PARENT IS NULL) THEN NEW.PARENT = 0;
  IF (NEW.DELETED IS NULL) THEN NEW.DELETED = 0;
END^

CREATE TRIGGER R_TOVAR_BI FOR R_TOVAR
ACTIVE BEFORE INSERT POSITION 0
AS
BEGIN
  IF (NEW.ID IS NULL) THEN NEW.ID = NEXT VALUE FOR GEN_R_TOVAR_ID;
  IF (NEW.CODE IS NULL OR TRIM(NEW.CODE) = '') THEN
    NEW.CODE = LPAD(CAST(NEW.ID AS VARCHAR(11)), 6, '0');
END^

CREATE TRIGGER R_TOVAR_BIU FOR R_TOVAR
ACTIVE BEFORE INSERT OR UPDATE POSITION 1
AS
BEGIN
  IF (NEW.GROUP_ID IS NULL) THEN NEW.GROUP_ID = 0;
  IF (NEW.MEASURE_ID = 0) THEN NEW.MEASURE_ID = NULL;
  IF (NEW.CAGENT_ID = 0) THEN NEW.CAGENT_ID = NULL;
  IF (NEW.EAN13 = 0) THEN NEW.EAN13 = NULL;
  IF (NEW.TOVAR_TYPE IS NULL) THEN NEW.TOVAR_TYPE = 1;
  IF (NEW.DELETED IS NULL) THEN NEW.DELETED = 0;
END^

CREATE TRIGGER TAG_NAMES_BI FOR TAG_NAMES
ACTIVE BEFORE INSERT POSITION 0
AS
BEGIN
  IF (NEW.ID IS NULL) THEN NEW.ID = NEXT VALUE FOR GEN_TAG_NAMES_ID;
END^

CREATE TRIGGER TAG_VALUES_BI FOR TAG_VALUES
ACTIVE BEFORE INSERT POSITION 0
AS
BEGIN
  IF (NEW.ID IS NULL) THEN NEW.ID = NEXT VALUE FOR GEN_TAG_VALUES_ID;
END^

CREATE TRIGGER S_BLOCKYAML_BI FOR S_BLOCKYAML
ACTIVE BEFORE INSERT POSITION 0
AS
BEGIN
  IF (NEW.ID IS NULL) THEN NEW.ID = NEXT VALUE FOR GEN_S_BLOCKYAML_ID;
END^

CREATE TRIGGER M_TOVAR_BI FOR M_TOVAR
ACTIVE BEFORE INSERT POSITION 0
AS
BEGIN
  IF (NEW.ID IS NULL) THEN NEW.ID = NEXT VALUE FOR GEN_M_TOVAR_ID;
END^

/* Invoice header: id, number, default warehouse, 0 references as NULL. */
CREATE TRIGGER INC_DELIVERY_BI FOR INC_DELIVERY
ACTIVE BEFORE INSERT POSITION 0
AS
BEGIN
  IF (NEW.ID IS NULL) THEN NEW.ID = NEXT VALUE FOR GEN_INC_DELIVERY_ID;
  IF (NEW.DOC_NUM IS NULL OR TRIM(NEW.DOC_NUM) = '') THEN
    NEW.DOC_NUM = CAST(NEW.ID AS VARCHAR(11));
  IF (NEW.SUMMA IS NULL) THEN NEW.SUMMA = 0;
END^

CREATE TRIGGER INC_DELIVERY_BIU FOR INC_DELIVERY
ACTIVE BEFORE INSERT OR UPDATE POSITION 1
AS
BEGIN
  IF (NEW.EXT_CONTRAGENT = 0) THEN NEW.EXT_CONTRAGENT = NULL;
  IF (NEW.WORKER_ID = 0) THEN NEW.WORKER_ID = NULL;
  IF (NEW.STORAGE_ID = 0) THEN NEW.STORAGE_ID = NULL;
  IF (NEW.STORAGE_ID IS NULL) THEN
    SELECT MIN(ID) FROM R_STORAGES INTO NEW.STORAGE_ID;
  IF (NEW.DOC_DATE IS NULL) THEN NEW.DOC_DATE = CURRENT_DATE;
  IF (NEW.CURRENCY IS NULL) THEN NEW.CURRENCY = 'UAH';
END^

/* A changed date or warehouse of an invoice moves its goods movements. */
CREATE TRIGGER INC_DELIVERY_AU FOR INC_DELIVERY
ACTIVE AFTER UPDATE POSITION 0
AS
BEGIN
  IF (NEW.DOC_DATE IS DISTINCT FROM OLD.DOC_DATE
      OR NEW.STORAGE_ID IS DISTINCT FROM OLD.STORAGE_ID) THEN
    UPDATE M_TOVAR M
       SET M.DATE_OP = NEW.DOC_DATE,
           M.RCV_STORAGE = NEW.STORAGE_ID
     WHERE M.DOC_TYPE = 'INC_DELIVERY' AND M.DOC_ID = NEW.ID;
END^

/* Invoice header: the running total of its lines (INC_DELIVERY_TOTALS).
   A new invoice has no lines yet, and its id cannot change while it has
   any (they refer to it). */
CREATE TRIGGER INC_DELIVERY_AIUD FOR INC_DELIVERY
ACTIVE AFTER INSERT OR UPDATE OR DELETE POSITION 1
AS
BEGIN
  IF (DELETING OR (UPDATING AND NEW.ID IS DISTINCT FROM OLD.ID)) THEN
    DELETE FROM INC_DELIVERY_TOTALS S WHERE S.DELIVERY_ID = OLD.ID;
  IF (INSERTING OR (UPDATING AND NEW.ID IS DISTINCT FROM OLD.ID)) THEN
    UPDATE OR INSERT INTO INC_DELIVERY_TOTALS (DELIVERY_ID, LINES_SUMMA)
    VALUES (NEW.ID, 0)
    MATCHING (DELIVERY_ID);
END^

/* Invoice line: id, next paper position, 0 references as NULL, unit from
   the goods item, line amount.
   A line without a position, or with 0 or less, gets the invoice's highest
   position plus 1 (1 in an empty invoice). The highest position is the
   first key of IX_INC_DELIVERYBODY_LASTPOS, whatever the invoice's size. */
CREATE TRIGGER INC_DELIVERYBODY_BI FOR INC_DELIVERYBODY
ACTIVE BEFORE INSERT POSITION 0
AS
DECLARE VARIABLE LAST_POS INTEGER;
BEGIN
  IF (NEW.ID IS NULL) THEN NEW.ID = NEXT VALUE FOR GEN_INC_DELIVERYBODY_ID;
  IF (NEW.PAPER_POS IS NULL OR NEW.PAPER_POS <= 0) THEN
  BEGIN
    LAST_POS = NULL;
    SELECT FIRST 1 B.PAPER_POS FROM INC_DELIVERYBODY B
     WHERE B.DELIVERY_ID = NEW.DELIVERY_ID
     ORDER BY B.DELIVERY_ID DESC, B.PAPER_POS DESC
      INTO LAST_POS;
    NEW.PAPER_POS = COALESCE(LAST_POS, 0) + 1;
  END
END^

CREATE TRIGGER INC_DELIVERYBODY_BIU FOR INC_DELIVERYBODY
ACTIVE BEFORE INSERT OR UPDATE POSITION 1
AS
BEGIN
  IF (NEW.TOVAR_ID = 0) THEN NEW.TOVAR_ID = NULL;
  IF (NEW.GROUP_ID = 0) THEN NEW.GROUP_ID = NULL;
  IF (NEW.MEASURE_ID = 0) THEN NEW.MEASURE_ID = NULL;
  IF (NEW.MEASURE_ID IS NULL AND NEW.TOVAR_ID IS NOT NULL) THEN
    SELECT T.MEASURE_ID FROM R_TOVAR T WHERE T.ID = NEW.TOVAR_ID
      INTO NEW.MEASURE_ID;
  IF (NEW.QUANT IS NULL) THEN NEW.QUANT = 0;
  IF (NEW.PRICE IS NULL) THEN NEW.PRICE = 0;
  IF (NEW.SUMMA IS NULL OR (NEW.SUMMA = 0 AND NEW.QUANT <> 0 AND NEW.PRICE <> 0)) THEN
    NEW.SUMMA = CAST(NEW.QUANT * NEW.PRICE AS NUMERIC(15,2));
END^

/* Invoice line: goods movement into the invoice's warehouse, and the
   invoice total. The line's amount (its change, on an update) goes into
   the invoice's running total, which is then written into the header's
   SUMMA; a line moved to another invoice leaves the old one's total and
   joins the new one's. Each header touched is updated once per line
   change, the new invoice before the old one, even when its total stays
   the same. */
CREATE TRIGGER INC_DELIVERYBODY_AIUD FOR INC_DELIVERYBODY
ACTIVE AFTER INSERT OR UPDATE OR DELETE POSITION 0
AS
  DECLARE PROCEDURE ADD_TO_TOTAL (DOC_ID INTEGER, DELTA NUMERIC(18,2))
  AS
  DECLARE VARIABLE TOTAL NUMERIC(18,2);
  BEGIN
    TOTAL = NULL;
    UPDATE INC_DELIVERY_TOTALS S
       SET S.LINES_SUMMA = S.LINES_SUMMA + COALESCE(:DELTA, 0)
     WHERE S.DELIVERY_ID = :DOC_ID
    RETURNING S.LINES_SUMMA INTO :TOTAL;
    /* No running total: either the invoice is gone (its lines are being
       deleted with it, and there is no header to update), or it has none
       yet and gets one from its lines as they stand, this one included. */
    IF (ROW_COUNT = 0) THEN
      IF (EXISTS (SELECT 1 FROM INC_DELIVERY D WHERE D.ID = :DOC_ID)) THEN
      BEGIN
        SELECT COALESCE(SUM(B.SUMMA), 0) FROM INC_DELIVERYBODY B
         WHERE B.DELIVERY_ID = :DOC_ID
          INTO :TOTAL;
        INSERT INTO INC_DELIVERY_TOTALS (DELIVERY_ID, LINES_SUMMA)
        VALUES (:DOC_ID, :TOTAL);
      END
    UPDATE INC_DELIVERY D SET D.SUMMA = :TOTAL WHERE D.ID = :DOC_ID;
  END
BEGIN
  IF (DELETING OR UPDATING) THEN
  BEGIN
    DELETE FROM M_TOVAR M
     WHERE M.DOC_TYPE = 'INC_DELIVERY' AND M.DOC_ID = OLD.DELIVERY_ID
       AND M.POS_ID = OLD.ID;
  END

  IF ((INSERTING OR UPDATING) AND NEW.TOVAR_ID IS NOT NULL AND NEW.QUANT <> 0) THEN
  BEGIN
    INSERT INTO M_TOVAR (TOVAR_ID, TOVAR_CODE, DATE_OP, AMOUNT, PRICE,
                         POS_ID, DOC_ID, DOC_TYPE, SND_STORAGE, RCV_STORAGE)
    SELECT NEW.TOVAR_ID, T.CODE, D.DOC_DATE, NEW.QUANT, NEW.PRICE,
           NEW.ID, NEW.DELIVERY_ID, 'INC_DELIVERY', NULL, D.STORAGE_ID
      FROM INC_DELIVERY D
      JOIN R_TOVAR T ON T.ID = NEW.TOVAR_ID
     WHERE D.ID = NEW.DELIVERY_ID;
  END

  IF (INSERTING) THEN
    EXECUTE PROCEDURE ADD_TO_TOTAL(NEW.DELIVERY_ID, NEW.SUMMA);
  ELSE IF (DELETING) THEN
    EXECUTE PROCEDURE ADD_TO_TOTAL(OLD.DELIVERY_ID, -OLD.SUMMA);
  ELSE IF (OLD.DELIVERY_ID <> NEW.DELIVERY_ID) THEN
  BEGIN
    EXECUTE PROCEDURE ADD_TO_TOTAL(NEW.DELIVERY_ID, NEW.SUMMA);
    EXECUTE PROCEDURE ADD_TO_TOTAL(OLD.DELIVERY_ID, -OLD.SUMMA);
  END
  ELSE
    EXECUTE PROCEDURE ADD_TO_TOTAL(NEW.DELIVERY_ID, NEW.SUMMA - OLD.SUMMA);
END^

CREATE TRIGGER INC_PRICE_BI FOR INC_PRICE
ACTIVE BEFORE INSERT POSITION 0
AS
BEGIN
  IF (NEW.ID IS NULL) THEN NEW.ID = NEXT VALUE FOR GEN_INC_PRICE_ID;
  IF (NEW.DOC_NUM IS NULL OR TRIM(NEW.DOC_NUM) = '') THEN
    NEW.DOC_NUM = CAST(NEW.ID AS VARCHAR(11));
END^

CREATE TRIGGER INC_PRICE_BIU FOR INC_PRICE
ACTIVE BEFORE INSERT OR UPDATE POSITION 1
AS
BEGIN
  IF (NEW.EXT_CONTRAGENT = 0) THEN NEW.EXT_CONTRAGENT = NULL;
  IF (NEW.WORKER_ID = 0) THEN NEW.WORKER_ID = NULL;
  IF (NEW.DOC_DATE IS NULL) THEN NEW.DOC_DATE = CURRENT_DATE;
  IF (NEW.CURRENCY IS NULL) THEN NEW.CURRENCY = 'UAH';
END^

CREATE TRIGGER INC_PRICEBODY_BI FOR INC_PRICEBODY
ACTIVE BEFORE INSERT POSITION 0
AS
BEGIN
  IF (NEW.ID IS NULL) THEN NEW.ID = NEXT VALUE FOR GEN_INC_PRICEBODY_ID;
END^

CREATE TRIGGER INC_PRICEBODY_BIU FOR INC_PRICEBODY
ACTIVE BEFORE INSERT OR UPDATE POSITION 1
AS
BEGIN
  /* an import that found no goods item or category writes 0 */
  IF (NEW.TOVAR_ID = 0) THEN NEW.TOVAR_ID = NULL;
  IF (NEW.GROUP_ID = 0) THEN NEW.GROUP_ID = NULL;
END^

SET TERM ; ^

COMMIT;

/* ---------------------------------------------------------------- */
/* Procedures                                                        */
/* ---------------------------------------------------------------- */

SET TERM ^ ;

/* Finds a goods item for an imported line. Tried in this order, each
   only when its input is given, deleted goods skipped, the lowest id wins:
   1. the bar code EAN13 (0 counts as not given)
   2. the article - of the supplier CAGENT_ID first, then of any supplier
   3. the name, ignoring letter case and surrounding blanks.
   Gives one row: TOVAR_ID of the item found, 0 when none.
   Each step reads only the goods its index gives: the bar code
   IX_R_TOVAR_EAN13, the article IX_R_TOVAR_ARTICLE, the name
   IX_R_TOVAR_NAME_UPPER (hence UPPER(T.NAME), the indexed expression).
   The lowest id is taken as MIN(T.ID + 0): on plain T.ID the optimizer would
   walk the primary key in id order until a row matches, through the whole
   key when none does. */
CREATE PROCEDURE IMPORT_GETITEM (
  EAN13           BIGINT,
  ITEM_NAME       VARCHAR(250),
  ITEM_ARTICLE    VARCHAR(50),
  CAGENT_ID       INTEGER
)
RETURNS (
  TOVAR_ID        INTEGER
)
AS
BEGIN
  TOVAR_ID = NULL;
  ITEM_NAME = NULLIF(TRIM(ITEM_NAME), '');
  ITEM_ARTICLE = NULLIF(TRIM(ITEM_ARTICLE), '');

  IF (EAN13 IS NOT NULL AND EAN13 <> 0) THEN
    SELECT MIN(T.ID + 0) FROM R_TOVAR T
     WHERE T.EAN13 = :EAN13 AND T.DELETED = 0
      INTO TOVAR_ID;

  IF (TOVAR_ID IS NULL AND ITEM_ARTICLE IS NOT NULL) THEN
  BEGIN
    IF (CAGENT_ID IS NOT NULL AND CAGENT_ID > 0) THEN
      SELECT MIN(T.ID + 0) FROM R_TOVAR T
       WHERE T.ARTICLE = :ITEM_ARTICLE AND T.CAGENT_ID = :CAGENT_ID
         AND T.DELETED = 0
        INTO TOVAR_ID;
    IF (TOVAR_ID IS NULL) THEN
      SELECT MIN(T.ID + 0) FROM R_TOVAR T
       WHERE T.ARTICLE = :ITEM_ARTICLE AND T.DELETED = 0
        INTO TOVAR_ID;
  END

  IF (TOVAR_ID IS NULL AND ITEM_NAME IS NOT NULL) THEN
    SELECT MIN(T.ID + 0) FROM R_TOVAR T
     WHERE UPPER(T.NAME) = UPPER(:ITEM_NAME) AND T.DELETED = 0
      INTO TOVAR_ID;

  TOVAR_ID = COALESCE(TOVAR_ID, 0);
  SUSPEND;
END^

/* Creates or updates a goods item from an imported line and gives its id.
   The item is looked for as IMPORT_GETITEM does.
   - Found: it moves to GROUP_ID when that is a category other than the
     root, and every other value given replaces the stored one (the name
     and the main supplier are kept, a missing supplier is filled in).
   - Not found: a new item is created in GROUP_ID (the root when 0 or
     unknown), of TOVAR_TYPE (1 goods when not given). Without a name
     nothing is created and TOVAR_ID is 0.
   A bar code of 0 counts as not given. */
CREATE PROCEDURE IMPORT_SETITEM (
  GROUP_ID        INTEGER,
  ITEM_NAME       VARCHAR(250),
  ITEM_SECNAME    VARCHAR(250),
  ITEM_SHORTDESC  VARCHAR(500),
  ITEM_ARTICLE    VARCHAR(50),
  ITEM_EAN13      BIGINT,
  CAGENT_ID       INTEGER,
  TOVAR_TYPE      INTEGER
)
RETURNS (
  TOVAR_ID        INTEGER
)
AS
BEGIN
  ITEM_NAME = NULLIF(TRIM(ITEM_NAME), '');
  ITEM_SECNAME = NULLIF(TRIM(ITEM_SECNAME), '');
  ITEM_SHORTDESC = NULLIF(TRIM(ITEM_SHORTDESC), '');
  ITEM_ARTICLE = NULLIF(TRIM(ITEM_ARTICLE), '');
  IF (ITEM_EAN13 = 0) THEN ITEM_EAN13 = NULL;
  IF (CAGENT_ID = 0) THEN CAGENT_ID = NULL;
  IF (CAGENT_ID IS NOT NULL) THEN
    IF (NOT EXISTS (SELECT 1 FROM R_CONTRAGENTS C WHERE C.ID = :CAGENT_ID)) THEN
      CAGENT_ID = NULL;
  GROUP_ID = COALESCE(GROUP_ID, 0);
  IF (NOT EXISTS (SELECT 1 FROM R_GROUPS G WHERE G.ID = :GROUP_ID)) THEN
    GROUP_ID = 0;
  IF (TOVAR_TYPE IS NULL OR TOVAR_TYPE <= 0) THEN TOVAR_TYPE = 1;

  SELECT P.TOVAR_ID FROM IMPORT_GETITEM(:ITEM_EAN13, :ITEM_NAME, :ITEM_ARTICLE, :CAGENT_ID) P
    INTO TOVAR_ID;

  IF (TOVAR_ID IS NOT NULL AND TOVAR_ID > 0) THEN
  BEGIN
    UPDATE R_TOVAR T
       SET T.GROUP_ID  = IIF(:GROUP_ID > 0, :GROUP_ID, T.GROUP_ID),
           T.SECNAME   = COALESCE(:ITEM_SECNAME, T.SECNAME),
           T.SHORTDESC = COALESCE(:ITEM_SHORTDESC, T.SHORTDESC),
           T.ARTICLE   = COALESCE(:ITEM_ARTICLE, T.ARTICLE),
           T.EAN13     = COALESCE(:ITEM_EAN13, T.EAN13),
           T.CAGENT_ID = COALESCE(T.CAGENT_ID, :CAGENT_ID)
     WHERE T.ID = :TOVAR_ID;
  END
  ELSE IF (ITEM_NAME IS NOT NULL) THEN
  BEGIN
    INSERT INTO R_TOVAR (NAME, SECNAME, SHORTDESC, ARTICLE, EAN13,
                         GROUP_ID, CAGENT_ID, TOVAR_TYPE)
    VALUES (:ITEM_NAME, :ITEM_SECNAME, :ITEM_SHORTDESC, :ITEM_ARTICLE, :ITEM_EAN13,
            :GROUP_ID, :CAGENT_ID, :TOVAR_TYPE)
    RETURNING ID INTO TOVAR_ID;
  END
  ELSE
    TOVAR_ID = 0;

  SUSPEND;
END^

/* Stock per goods item and warehouse, computed from the goods movement
   journal M_TOVAR (which the delivery invoice lines fill): what came into
   the warehouse less what left it. Only non-zero stock is listed.
   GROUP_ID 0 means every category, otherwise the category and all its
   subcategories. STORAGE_ID 0 means every warehouse, one row each.
   PRICE_OUT is the goods' sale price and SUMMA_OUT the stock at that
   price. Rows come ordered by category, goods name and warehouse, so pages
   taken with FIRST and SKIP are stable. */
CREATE PROCEDURE SELECT_RESTS (
  GROUP_ID        INTEGER,
  STORAGE_ID      INTEGER
)
RETURNS (
  TOVAR_ID        INTEGER,
  TOVAR_NAME      VARCHAR(250),
  TOVAR_CODE      VARCHAR(20),
  ARTICLE         VARCHAR(50),
  MEASURE         VARCHAR(10),
  STOR_ID         INTEGER,
  STORAGE         VARCHAR(100),
  CGROUP_ID       INTEGER,
  GROUP_NAME      VARCHAR(100),
  REST            NUMERIC(15,3),
  PRICE_OUT       NUMERIC(15,2),
  SUMMA_OUT       NUMERIC(15,2)
)
AS
BEGIN
  GROUP_ID = COALESCE(GROUP_ID, 0);
  STORAGE_ID = COALESCE(STORAGE_ID, 0);

  FOR WITH RECURSIVE
    GRP (ID) AS (
      SELECT G.ID FROM R_GROUPS G WHERE G.ID = :GROUP_ID AND :GROUP_ID <> 0
      UNION ALL
      SELECT C.ID FROM R_GROUPS C JOIN GRP P ON C.PARENT = P.ID
       WHERE C.ID <> P.ID
    ),
    MV (TOVAR_ID, STOR_ID, QTY) AS (
      SELECT M.TOVAR_ID, M.RCV_STORAGE, M.AMOUNT FROM M_TOVAR M
       WHERE M.RCV_STORAGE IS NOT NULL
      UNION ALL
      SELECT M.TOVAR_ID, M.SND_STORAGE, -M.AMOUNT FROM M_TOVAR M
       WHERE M.SND_STORAGE IS NOT NULL
    )
    SELECT T.ID, T.NAME, T.CODE, T.ARTICLE, ME.SHORT_NAME,
           S.ID, S.NAME, G.ID, G.NAME,
           SUM(MV.QTY), T.PRICE_OUT
      FROM MV
      JOIN R_TOVAR T ON T.ID = MV.TOVAR_ID
      JOIN R_STORAGES S ON S.ID = MV.STOR_ID
      LEFT JOIN R_GROUPS G ON G.ID = T.GROUP_ID
      LEFT JOIN R_MEASURES ME ON ME.ID = T.MEASURE_ID
     WHERE (:STORAGE_ID = 0 OR MV.STOR_ID = :STORAGE_ID)
       AND (:GROUP_ID = 0 OR T.GROUP_ID IN (SELECT GRP.ID FROM GRP))
     GROUP BY G.NAME, G.ID, T.NAME, T.ID, T.CODE, T.ARTICLE, ME.SHORT_NAME,
              S.NAME, S.ID, T.PRICE_OUT
    HAVING SUM(MV.QTY) <> 0
     ORDER BY G.NAME, G.ID, T.NAME, T.ID, S.NAME, S.ID
      INTO TOVAR_ID, TOVAR_NAME, TOVAR_CODE, ARTICLE, MEASURE,
           STOR_ID, STORAGE, CGROUP_ID, GROUP_NAME,
           REST, PRICE_OUT
  DO
  BEGIN
    SUMMA_OUT = CAST(REST * COALESCE(PRICE_OUT, 0) AS NUMERIC(15,2));
    SUSPEND;
  END
END^

SET TERM ; ^

COMMIT;

/* ---------------------------------------------------------------- */
/* Import view trigger                                               */
/* ---------------------------------------------------------------- */

SET TERM ^ ;

/* Writes an imported invoice line into INC_DELIVERYBODY (see the view). */
CREATE TRIGGER VW_INC_DELIVERYBODY_BI FOR VW_INC_DELIVERYBODY
ACTIVE BEFORE INSERT POSITION 0
AS
DECLARE VARIABLE V_TOVAR_ID   INTEGER;
DECLARE VARIABLE V_CAGENT_ID  INTEGER;
DECLARE VARIABLE V_EAN        VARCHAR(20);
DECLARE VARIABLE V_EAN13      BIGINT;
BEGIN
  V_TOVAR_ID = CAST(NULLIF(TRIM(NEW.TOVAR_ID), '') AS INTEGER);
  IF (V_TOVAR_ID = 0) THEN V_TOVAR_ID = NULL;
  V_EAN = NULLIF(TRIM(NEW.EAN13), '');

  /* no goods id given: look the item up as the import procedures do */
  IF (V_TOVAR_ID IS NULL AND (V_EAN IS NOT NULL
      OR NULLIF(TRIM(NEW.ARTICLE), '') IS NOT NULL
      OR NULLIF(TRIM(NEW.NAME), '') IS NOT NULL)) THEN
  BEGIN
    V_EAN13 = NULL;
    IF (V_EAN IS NOT NULL AND CHAR_LENGTH(V_EAN) <= 18
        AND V_EAN SIMILAR TO '[0-9]+') THEN
      V_EAN13 = CAST(V_EAN AS BIGINT);
    SELECT D.EXT_CONTRAGENT FROM INC_DELIVERY D WHERE D.ID = NEW.DELIVERY_ID
      INTO V_CAGENT_ID;
    SELECT NULLIF(P.TOVAR_ID, 0)
      FROM IMPORT_GETITEM(:V_EAN13, NEW.NAME, NEW.ARTICLE, :V_CAGENT_ID) P
      INTO V_TOVAR_ID;
  END

  INSERT INTO INC_DELIVERYBODY (
    ID, DELIVERY_ID, PAPER_POS, TOVAR_ID, GROUP_ID, NAME, ARTICLE, EAN13,
    MEASURE_ID, QUANT, PRICE, SUMMA, VAT_RATE, PRICE_OUT, EXPIRE_DATE, SERIAL)
  VALUES (
    NEW.ID,
    NEW.DELIVERY_ID,
    CAST(NULLIF(TRIM(NEW.PAPER_POS), '') AS INTEGER),
    :V_TOVAR_ID,
    CAST(NULLIF(TRIM(NEW.GROUP_ID), '') AS INTEGER),
    NULLIF(TRIM(NEW.NAME), ''),
    NULLIF(TRIM(NEW.ARTICLE), ''),
    :V_EAN,
    CAST(NULLIF(TRIM(NEW.MEASURE_ID), '') AS INTEGER),
    CAST(NULLIF(REPLACE(REPLACE(TRIM(NEW.QUANT), ' ', ''), ',', '.'), '') AS NUMERIC(15,3)),
    CAST(NULLIF(REPLACE(REPLACE(TRIM(NEW.PRICE), ' ', ''), ',', '.'), '') AS NUMERIC(15,2)),
    CAST(NULLIF(REPLACE(REPLACE(TRIM(NEW.SUMMA), ' ', ''), ',', '.'), '') AS NUMERIC(15,2)),
    CAST(NULLIF(REPLACE(REPLACE(TRIM(NEW.VAT_RATE), ' ', ''), ',', '.'), '') AS NUMERIC(4,2)),
    CAST(NULLIF(REPLACE(REPLACE(TRIM(NEW.PRICE_OUT), ' ', ''), ',', '.'), '') AS NUMERIC(15,2)),
    CAST(NULLIF(TRIM(NEW.EXPIRE_DATE), '') AS DATE),
    NULLIF(TRIM(NEW.SERIAL), ''));
END^

SET TERM ; ^

COMMIT;
