#include "fill/msgbase/message_base.h"
