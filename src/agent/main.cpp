#include "agent/entry.h"

int main(int argc, char** argv) { return keystead::agent::keystead_main(argc, argv); }
