#include "platform/line_handover.h"
