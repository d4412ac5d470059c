# Writes OUT, a C++ source whose DefaultScenarioText() returns the text of IN.
file(READ ${IN} text)
file(WRITE ${OUT} "// Generated from scenarios/default.json; do not edit.\n"
  "#include \"tools/sim/scenario.h\"\n\n"
  "namespace msgproxy::sim {\n\n"
  "const char* DefaultScenarioText() {\n"
  "  return R\"simjson(${text})simjson\";\n"
  "}\n\n"
  "}  // namespace msgproxy::sim\n")
