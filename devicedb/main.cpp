#include "devicedb/aplicacao.h"

int main(int argc, char** argv) { return quorvel::devicedb::ExecutarCorvane(argc, argv); }
