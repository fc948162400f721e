#include "cli/main.hpp"

int main(int argc, char** argv) { return pm::cli::Main(argc, argv); }
