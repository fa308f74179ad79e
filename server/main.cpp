// velk-server: the launcher server and its admin commands (run without arguments for the
// list).

#include "commands.h"

#include <QCoreApplication>

#include <iostream>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    return tolvane::server::run_command(QCoreApplication::arguments(), std::cout, std::cerr,
                                        std::cin);
}
