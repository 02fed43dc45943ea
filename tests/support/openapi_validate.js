// Validates an OpenAPI document file with a standard validator; exit 0 when valid.
const path = require('path');
const tools = process.env.VESMER_TOOLS_DIR || '/opt/vesmer-tools';
const SwaggerParser = require(path.join(tools, 'node_modules', '@apidevtools', 'swagger-parser'));
SwaggerParser.validate(process.argv[2])
  .then(() => { console.log('valid'); })
  .catch((e) => { console.error(e.message); process.exit(1); });
