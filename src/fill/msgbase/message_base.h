// The BBS message base: one message appended to a conference.
#pragma once
