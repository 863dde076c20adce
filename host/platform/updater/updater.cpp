#include "host/platform/updater/updater.h"
