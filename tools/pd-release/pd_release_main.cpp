#include "tools/pd-release/releasetool.h"

int main(int argc, char** argv) { return pd::releasetool::Run(argc, argv); }
