// The caller's line handed to a child program past the UART.
#pragma once
