#include "server/tasks/task.h"

Task::~Task() = default;
void Task::start() {}
void Task::stop() {}
void Task::threadProcedure(void*) {}
