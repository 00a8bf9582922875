// The stream adaptor library; its open functions arrive with the adaptor.
#include "quarvelstream.h"
