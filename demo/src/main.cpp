// zorv_demo: the sandbox demonstration.
#include "demo_entry.hpp"

int main(int argc, char** argv) { zorv::demo::demo_entry(argc, argv); }
