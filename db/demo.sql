/*
  demo.sql - demonstration data for a fresh Vesmer database.

  A handful of rows in every reference book (units, warehouses, workers,
  contragents, categories, goods), goods tags, one delivery invoice with
  its lines (which puts goods in stock), one supplier price list with its
  lines, and two import configurations in S_BLOCKYAML: a price list
  from CSV (ID 1) and a delivery invoice from CSV (ID 2).

  Apply after schema.sql and replication.sql, on an empty database.
  Ids come from the sequences, references are found by unique names.
  Statements end with a semicolon. No semicolon appears inside a text.
*/

/* Units of measurement */
INSERT INTO R_MEASURES (NAME, SHORT_NAME, CODE, IS_FRACTIONAL, PRECISION_DIGITS) VALUES ('штука', 'шт', '2009', FALSE, 0);
INSERT INTO R_MEASURES (NAME, SHORT_NAME, CODE, IS_FRACTIONAL, PRECISION_DIGITS) VALUES ('кілограм', 'кг', '0301', TRUE, 3);
INSERT INTO R_MEASURES (NAME, SHORT_NAME, CODE, IS_FRACTIONAL, PRECISION_DIGITS) VALUES ('літр', 'л', '0138', TRUE, 3);
INSERT INTO R_MEASURES (NAME, SHORT_NAME, CODE, IS_FRACTIONAL, PRECISION_DIGITS) VALUES ('упаковка', 'уп', '2112', FALSE, 0);

/* Warehouses */
INSERT INTO R_STORAGES (NAME, ADDRESS, STORAGE_TYPE, IS_ACTIVE, OPEN_TIME, CLOSE_TIME, NOTE)
  VALUES ('Центральний склад', 'м. Київ, вул. Складська, 12', 0, TRUE, '08:00', '20:00', 'Основний склад приймання товару');
INSERT INTO R_STORAGES (NAME, ADDRESS, STORAGE_TYPE, IS_ACTIVE, OPEN_TIME, CLOSE_TIME)
  VALUES ('Магазин на Хрещатику', 'м. Київ, вул. Хрещатик, 5', 1, TRUE, '09:00', '22:00');
INSERT INTO R_STORAGES (NAME, ADDRESS, STORAGE_TYPE, IS_ACTIVE, OPEN_TIME, CLOSE_TIME)
  VALUES ('Магазин у Львові', 'м. Львів, пл. Ринок, 3', 1, TRUE, '09:00', '21:00');

/* Workers. RIGHTS: 1 sales, 2 documents, 4 reference books, 8 reports,
   255 everything. PASS holds a SHA-256 hash. */
INSERT INTO R_WORKERS (NAME, LOGIN, PASS, RIGHTS, POSITION_NAME, PHONE, TAX_ID, STORAGE_ID, HIRE_DATE, IS_ACTIVE)
  VALUES ('Коваленко Олена Петрівна', 'admin', '8c6976e5b5410415bde908bd4dee15dfb167a9c873fc4bb8a81f6f2ab448a918', 255,
          'Адміністратор', '+380441234567', '2934512345',
          (SELECT ID FROM R_STORAGES WHERE NAME = 'Центральний склад'), '2019-03-01', TRUE);
INSERT INTO R_WORKERS (NAME, LOGIN, PASS, RIGHTS, POSITION_NAME, PHONE, TAX_ID, STORAGE_ID, HIRE_DATE, IS_ACTIVE)
  VALUES ('Шевчук Андрій Іванович', 'storekeeper', '5994471abb01112afcc18159f6cc74b4f511b99806da59b3caf5a9c173cacfc5', 6,
          'Комірник', '+380671112233', '3012398765',
          (SELECT ID FROM R_STORAGES WHERE NAME = 'Центральний склад'), '2021-06-15', TRUE);
INSERT INTO R_WORKERS (NAME, LOGIN, PASS, RIGHTS, POSITION_NAME, PHONE, TAX_ID, STORAGE_ID, HIRE_DATE, IS_ACTIVE)
  VALUES ('Мельник Ірина Олегівна', 'cashier1', '03ac674216f3e15c761ee1a5e255f067953623c8b388b4459e13f978d7c846f4', 1,
          'Касир', '+380509876543', '3245678901',
          (SELECT ID FROM R_STORAGES WHERE NAME = 'Магазин на Хрещатику'), '2023-09-01', TRUE);

/* Contragents. CTYPE: 1 supplier, 2 customer, 3 both. */
INSERT INTO R_CONTRAGENTS (NAME, ALIAS, CTYPE, EDRPOU, IPN, ADDRESS, PHONE, EMAIL, DISCOUNT, CREDIT_LIMIT, IS_VAT_PAYER)
  VALUES ('ТОВ "Молочна долина"', 'Молочна долина', 1, '38123456', '381234526591',
          'Київська обл., м. Біла Церква, вул. Заводська, 7', '+380456312345', 'sales@moldolyna.ua', 0, 50000.00, TRUE);
INSERT INTO R_CONTRAGENTS (NAME, ALIAS, CTYPE, EDRPOU, IPN, ADDRESS, PHONE, EMAIL, DISCOUNT, CREDIT_LIMIT, IS_VAT_PAYER)
  VALUES ('ТОВ "Зернова компанія Поділля"', 'Поділля-Зерно', 1, '40234567', '402345602280',
          'м. Вінниця, вул. Хлібна, 21', '+380432556677', 'info@podillia-zerno.ua', 0, 30000.00, TRUE);
INSERT INTO R_CONTRAGENTS (NAME, ALIAS, CTYPE, EDRPOU, ADDRESS, PHONE, DISCOUNT, IS_VAT_PAYER)
  VALUES ('ФОП Петренко Василь Миколайович', 'ФОП Петренко', 3, '2845612378',
          'м. Житомир, вул. Київська, 40', '+380972223344', 3.50, FALSE);
INSERT INTO R_CONTRAGENTS (NAME, ALIAS, CTYPE, EDRPOU, ADDRESS, PHONE, EMAIL, DISCOUNT, IS_VAT_PAYER)
  VALUES ('ТОВ "Кафе Затишок"', 'Кафе Затишок', 2, '41345678',
          'м. Київ, вул. Саксаганського, 18', '+380443334455', 'zatyshok@ukr.net', 5.00, TRUE);

/* Goods categories (under the root 0) */
INSERT INTO R_GROUPS (NAME, PARENT, SORT_ORDER, MARKUP) VALUES ('Продукти харчування', 0, 1, 25.00);
INSERT INTO R_GROUPS (NAME, PARENT, SORT_ORDER, MARKUP) VALUES ('Напої', 0, 2, 30.00);
INSERT INTO R_GROUPS (NAME, PARENT, SORT_ORDER, MARKUP)
  VALUES ('Молочні продукти', (SELECT ID FROM R_GROUPS WHERE NAME = 'Продукти харчування' AND PARENT = 0), 1, 20.00);
INSERT INTO R_GROUPS (NAME, PARENT, SORT_ORDER, MARKUP)
  VALUES ('Бакалія', (SELECT ID FROM R_GROUPS WHERE NAME = 'Продукти харчування' AND PARENT = 0), 2, 22.00);
INSERT INTO R_GROUPS (NAME, PARENT, SORT_ORDER, MARKUP)
  VALUES ('Мінеральна вода', (SELECT ID FROM R_GROUPS WHERE NAME = 'Напої' AND PARENT = 0), 1, 35.00);

/* Goods */
INSERT INTO R_TOVAR (NAME, SECNAME, SHORTDESC, ARTICLE, EAN13, GROUP_ID, MEASURE_ID, CAGENT_ID, TOVAR_TYPE,
                     PRICE_IN, PRICE_OUT, VAT_RATE, WEIGHT, MIN_REST, UKTZED, IS_WEIGHED, DESCRIPTION)
  VALUES ('Молоко 2,5% 900 г', 'Молоко пастеризоване', 'Молоко коров''яче пастеризоване 2,5%', 'MD-0101', 4820000000017,
          (SELECT ID FROM R_GROUPS WHERE NAME = 'Молочні продукти'),
          (SELECT ID FROM R_MEASURES WHERE NAME = 'штука'),
          (SELECT ID FROM R_CONTRAGENTS WHERE EDRPOU = '38123456'), 1,
          32.50, 41.90, 20, 0.93, 20, '0401201100', FALSE,
          'Зберігати за температури від +2 до +6 °C. Термін придатності 7 діб.');
INSERT INTO R_TOVAR (NAME, SECNAME, SHORTDESC, ARTICLE, EAN13, GROUP_ID, MEASURE_ID, CAGENT_ID, TOVAR_TYPE,
                     PRICE_IN, PRICE_OUT, VAT_RATE, WEIGHT, MIN_REST, UKTZED, IS_WEIGHED)
  VALUES ('Кефір 1% 900 г', 'Кефір', 'Кефір 1% жирності', 'MD-0205', 4820000000024,
          (SELECT ID FROM R_GROUPS WHERE NAME = 'Молочні продукти'),
          (SELECT ID FROM R_MEASURES WHERE NAME = 'штука'),
          (SELECT ID FROM R_CONTRAGENTS WHERE EDRPOU = '38123456'), 1,
          30.10, 38.50, 20, 0.93, 15, '0403905100', FALSE);
INSERT INTO R_TOVAR (NAME, SECNAME, SHORTDESC, ARTICLE, EAN13, GROUP_ID, MEASURE_ID, CAGENT_ID, TOVAR_TYPE,
                     PRICE_IN, PRICE_OUT, VAT_RATE, WEIGHT, MIN_REST, UKTZED, IS_WEIGHED)
  VALUES ('Сир кисломолочний 9% ваговий', 'Сир кисломолочний', 'Сир кисломолочний 9%, на вагу', 'MD-0310', NULL,
          (SELECT ID FROM R_GROUPS WHERE NAME = 'Молочні продукти'),
          (SELECT ID FROM R_MEASURES WHERE NAME = 'кілограм'),
          (SELECT ID FROM R_CONTRAGENTS WHERE EDRPOU = '38123456'), 1,
          145.00, 189.00, 20, 1, 5.5, '0406105000', TRUE);
INSERT INTO R_TOVAR (NAME, SECNAME, SHORTDESC, ARTICLE, EAN13, GROUP_ID, MEASURE_ID, CAGENT_ID, TOVAR_TYPE,
                     PRICE_IN, PRICE_OUT, VAT_RATE, WEIGHT, MIN_REST, UKTZED, IS_WEIGHED)
  VALUES ('Крупа гречана 1 кг', 'Гречка ядриця', 'Крупа гречана ядриця, 1 кг', 'PZ-1001', 4820000000031,
          (SELECT ID FROM R_GROUPS WHERE NAME = 'Бакалія'),
          (SELECT ID FROM R_MEASURES WHERE NAME = 'упаковка'),
          (SELECT ID FROM R_CONTRAGENTS WHERE EDRPOU = '40234567'), 1,
          48.00, 62.90, 20, 1.0, 30, '1104291700', FALSE);
INSERT INTO R_TOVAR (NAME, SECNAME, SHORTDESC, ARTICLE, EAN13, GROUP_ID, MEASURE_ID, CAGENT_ID, TOVAR_TYPE,
                     PRICE_IN, PRICE_OUT, VAT_RATE, WEIGHT, MIN_REST, UKTZED, IS_WEIGHED)
  VALUES ('Борошно пшеничне в/г 2 кг', 'Борошно', 'Борошно пшеничне вищого ґатунку, 2 кг', 'PZ-1205', 4820000000048,
          (SELECT ID FROM R_GROUPS WHERE NAME = 'Бакалія'),
          (SELECT ID FROM R_MEASURES WHERE NAME = 'упаковка'),
          (SELECT ID FROM R_CONTRAGENTS WHERE EDRPOU = '40234567'), 1,
          39.00, 52.00, 20, 2.0, 20, '1101001500', FALSE);
INSERT INTO R_TOVAR (NAME, SECNAME, SHORTDESC, ARTICLE, EAN13, GROUP_ID, MEASURE_ID, CAGENT_ID, TOVAR_TYPE,
                     PRICE_IN, PRICE_OUT, VAT_RATE, WEIGHT, MIN_REST, UKTZED, IS_WEIGHED)
  VALUES ('Вода мінеральна "Поляна Квасова" 0,5 л', 'Поляна Квасова', 'Вода мінеральна лікувально-столова, скло 0,5 л', 'PK-0500', 4820000000055,
          (SELECT ID FROM R_GROUPS WHERE NAME = 'Мінеральна вода'),
          (SELECT ID FROM R_MEASURES WHERE NAME = 'штука'),
          (SELECT ID FROM R_CONTRAGENTS WHERE EDRPOU = '2845612378'), 1,
          24.00, 33.90, 20, 0.85, 48, '2201101100', FALSE);
INSERT INTO R_TOVAR (NAME, SHORTDESC, GROUP_ID, MEASURE_ID, TOVAR_TYPE, PRICE_OUT, VAT_RATE)
  VALUES ('Доставка по місту', 'Доставка замовлення по місту', 0,
          (SELECT ID FROM R_MEASURES WHERE NAME = 'штука'), 2, 150.00, 20);

/* Goods tags */
INSERT INTO TAG_NAMES (NAME) VALUES ('Бренд');
INSERT INTO TAG_NAMES (NAME) VALUES ('Країна виробництва');
INSERT INTO TAG_VALUES (TAG_ID, TAG_VALUE) VALUES ((SELECT ID FROM TAG_NAMES WHERE NAME = 'Бренд'), 'Молочна долина');
INSERT INTO TAG_VALUES (TAG_ID, TAG_VALUE) VALUES ((SELECT ID FROM TAG_NAMES WHERE NAME = 'Бренд'), 'Поляна Квасова');
INSERT INTO TAG_VALUES (TAG_ID, TAG_VALUE) VALUES ((SELECT ID FROM TAG_NAMES WHERE NAME = 'Країна виробництва'), 'Україна');
INSERT INTO CR_TOVAR_TAGS (TOVAR_ID, TAG_ID, TAG_VALUE)
  SELECT T.ID, V.TAG_ID, V.ID FROM R_TOVAR T, TAG_VALUES V
   WHERE T.ARTICLE IN ('MD-0101', 'MD-0205', 'MD-0310') AND V.TAG_VALUE = 'Молочна долина';
INSERT INTO CR_TOVAR_TAGS (TOVAR_ID, TAG_ID, TAG_VALUE)
  SELECT T.ID, V.TAG_ID, V.ID FROM R_TOVAR T, TAG_VALUES V
   WHERE T.ARTICLE = 'PK-0500' AND V.TAG_VALUE = 'Поляна Квасова';
INSERT INTO CR_TOVAR_TAGS (TOVAR_ID, TAG_ID, TAG_VALUE)
  SELECT T.ID, V.TAG_ID, V.ID FROM R_TOVAR T, TAG_VALUES V
   WHERE T.TOVAR_TYPE = 1 AND V.TAG_VALUE = 'Україна';

/* One delivery invoice from the dairy supplier into the central warehouse.
   Its lines fill the goods movement journal and the invoice total. */
INSERT INTO INC_DELIVERY (DOC_NUM, DOC_DATE, DOC_TIME, EXT_CONTRAGENT, EXT_DOC_NUM, EXT_DOC_DATE,
                          STORAGE_ID, WORKER_ID, VAT_SUMMA, CURRENCY, RATE, IS_PAID, NOTE)
  VALUES ('ПН-000001', '2025-03-03', '09:40', (SELECT ID FROM R_CONTRAGENTS WHERE EDRPOU = '38123456'),
          'МД-4512', '2025-03-02',
          (SELECT ID FROM R_STORAGES WHERE NAME = 'Центральний склад'),
          (SELECT ID FROM R_WORKERS WHERE LOGIN = 'storekeeper'),
          1221.40, 'UAH', 1, FALSE, 'Поставка за договором № 15/2025');
INSERT INTO INC_DELIVERYBODY (DELIVERY_ID, PAPER_POS, TOVAR_ID, NAME, ARTICLE, EAN13, QUANT, PRICE, VAT_RATE, PRICE_OUT, EXPIRE_DATE)
  SELECT D.ID, 1, T.ID, 'Молоко пастеризоване 2,5% 900г', T.ARTICLE, '4820000000017', 120, 32.50, 20, 41.90, '2025-03-10'
    FROM INC_DELIVERY D, R_TOVAR T WHERE D.DOC_NUM = 'ПН-000001' AND T.ARTICLE = 'MD-0101';
INSERT INTO INC_DELIVERYBODY (DELIVERY_ID, PAPER_POS, TOVAR_ID, NAME, ARTICLE, EAN13, QUANT, PRICE, VAT_RATE, PRICE_OUT, EXPIRE_DATE)
  SELECT D.ID, 2, T.ID, 'Кефір 1% 900г', T.ARTICLE, '4820000000024', 60, 30.10, 20, 38.50, '2025-03-12'
    FROM INC_DELIVERY D, R_TOVAR T WHERE D.DOC_NUM = 'ПН-000001' AND T.ARTICLE = 'MD-0205';
INSERT INTO INC_DELIVERYBODY (DELIVERY_ID, PAPER_POS, TOVAR_ID, NAME, ARTICLE, QUANT, PRICE, VAT_RATE, PRICE_OUT, EXPIRE_DATE)
  SELECT D.ID, 3, T.ID, 'Сир кисломолочний 9% ваговий', T.ARTICLE, 12.5, 145.00, 20, 189.00, '2025-03-09'
    FROM INC_DELIVERY D, R_TOVAR T WHERE D.DOC_NUM = 'ПН-000001' AND T.ARTICLE = 'MD-0310';

/* One supplier price list of the grain company */
INSERT INTO INC_PRICE (DOC_NUM, DOC_DATE, EXT_CONTRAGENT, VALID_FROM, VALID_TO, CURRENCY, RATE, WORKER_ID, NOTE)
  VALUES ('ПЛ-2025-03', '2025-03-01', (SELECT ID FROM R_CONTRAGENTS WHERE EDRPOU = '40234567'),
          '2025-03-01', '2025-03-31', 'UAH', 1,
          (SELECT ID FROM R_WORKERS WHERE LOGIN = 'admin'), 'Прайс-лист на березень');
INSERT INTO INC_PRICEBODY (PRICE_ID, TOVAR_ID, GROUP_ID, NAME, ARTICLE, EAN13, UNIT, PRICE, PRICE_RRP, STOCK_QTY)
  SELECT P.ID, T.ID, T.GROUP_ID, 'Крупа гречана ядриця 1кг', T.ARTICLE, '4820000000031', 'уп', 47.50, 62.90, 1200
    FROM INC_PRICE P, R_TOVAR T WHERE P.DOC_NUM = 'ПЛ-2025-03' AND T.ARTICLE = 'PZ-1001';
INSERT INTO INC_PRICEBODY (PRICE_ID, TOVAR_ID, GROUP_ID, NAME, ARTICLE, EAN13, UNIT, PRICE, PRICE_RRP, STOCK_QTY)
  SELECT P.ID, T.ID, T.GROUP_ID, 'Борошно пшеничне в/г 2кг', T.ARTICLE, '4820000000048', 'уп', 38.20, 52.00, 800
    FROM INC_PRICE P, R_TOVAR T WHERE P.DOC_NUM = 'ПЛ-2025-03' AND T.ARTICLE = 'PZ-1205';
INSERT INTO INC_PRICEBODY (PRICE_ID, NAME, ARTICLE, UNIT, PRICE, PRICE_RRP, STOCK_QTY, NOTE)
  SELECT P.ID, 'Рис довгозернистий 1кг', 'PZ-1310', 'уп', 55.00, 71.50, 350, 'Новинка'
    FROM INC_PRICE P WHERE P.DOC_NUM = 'ПЛ-2025-03';

/* Import configurations. Lines are joined with line feeds.
   ID 1: a supplier price list in CSV with the columns Артикул,
   Найменування, Ціна, Бренд and group heading rows (a row with one filled
   cell) that name the category. The goods are found or created in that
   category and tagged with their brand.
   ID 2: a delivery invoice in CSV with the columns №, Штрихкод, Товар,
   Кількість, Ціна, Сума. The goods are found by bar code or name, or
   created by name. */
INSERT INTO S_BLOCKYAML (NAME, BLOCK_CONTENT) VALUES ('Прайс-лист постачальника (CSV)',
  '---' || ASCII_CHAR(10) ||
  '# Price list of a supplier, CSV with group heading rows' || ASCII_CHAR(10) ||
  'import_type: pricelist' || ASCII_CHAR(10) ||
  'file_type: csv' || ASCII_CHAR(10) ||
  'mapping_rules:' || ASCII_CHAR(10) ||
  '    ARTICLE: Артикул' || ASCII_CHAR(10) ||
  '    item_name: Найменування' || ASCII_CHAR(10) ||
  '    PRICE: Ціна' || ASCII_CHAR(10) ||
  '    brand: Бренд' || ASCII_CHAR(10) ||
  'virtual_fields:' || ASCII_CHAR(10) ||
  '    - item_name' || ASCII_CHAR(10) ||
  '    - brand' || ASCII_CHAR(10) ||
  '    - level1' || ASCII_CHAR(10) ||
  'processing_rules:' || ASCII_CHAR(10) ||
  '    GROUP_ID:' || ASCII_CHAR(10) ||
  '        rule: resolve_group_path' || ASCII_CHAR(10) ||
  '        params:' || ASCII_CHAR(10) ||
  '            fields: level1' || ASCII_CHAR(10) ||
  '            root_group_id: 0' || ASCII_CHAR(10) ||
  '    TOVAR_ID:' || ASCII_CHAR(10) ||
  '        rule: find_or_create_item' || ASCII_CHAR(10) ||
  '        params:' || ASCII_CHAR(10) ||
  '            name_field: item_name' || ASCII_CHAR(10) ||
  '            article_field: ARTICLE' || ASCII_CHAR(10) ||
  '            group_field: GROUP_ID' || ASCII_CHAR(10) ||
  '            tovar_type: 1' || ASCII_CHAR(10) ||
  '    PRICE: ensure_number' || ASCII_CHAR(10) ||
  'hierarchy_rules:' || ASCII_CHAR(10) ||
  '    - group_field: level1' || ASCII_CHAR(10) ||
  '      detect_column: 0' || ASCII_CHAR(10) ||
  '      detect_method: single_value' || ASCII_CHAR(10) ||
  'tag_rules:' || ASCII_CHAR(10) ||
  '    - tag_name: Бренд' || ASCII_CHAR(10) ||
  '      source_field: brand' || ASCII_CHAR(10) ||
  '...' || ASCII_CHAR(10));

INSERT INTO S_BLOCKYAML (NAME, BLOCK_CONTENT) VALUES ('Прихідна накладна (CSV)',
  '---' || ASCII_CHAR(10) ||
  '# Delivery invoice, CSV' || ASCII_CHAR(10) ||
  'import_type: invoice' || ASCII_CHAR(10) ||
  'file_type: csv' || ASCII_CHAR(10) ||
  'mapping_rules:' || ASCII_CHAR(10) ||
  '    PAPER_POS: №' || ASCII_CHAR(10) ||
  '    EAN13: Штрихкод' || ASCII_CHAR(10) ||
  '    NAME: Товар' || ASCII_CHAR(10) ||
  '    QUANT: Кількість' || ASCII_CHAR(10) ||
  '    PRICE: Ціна' || ASCII_CHAR(10) ||
  '    SUMMA: Сума' || ASCII_CHAR(10) ||
  'processing_rules:' || ASCII_CHAR(10) ||
  '    TOVAR_ID:' || ASCII_CHAR(10) ||
  '        rule: find_or_create_item' || ASCII_CHAR(10) ||
  '        params:' || ASCII_CHAR(10) ||
  '            name_field: NAME' || ASCII_CHAR(10) ||
  '            ean13_field: EAN13' || ASCII_CHAR(10) ||
  '            tovar_type: 1' || ASCII_CHAR(10) ||
  '    QUANT: ensure_number' || ASCII_CHAR(10) ||
  '    PRICE: ensure_number' || ASCII_CHAR(10) ||
  '    SUMMA: ensure_number' || ASCII_CHAR(10) ||
  '...' || ASCII_CHAR(10));

COMMIT;
