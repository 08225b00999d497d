// A base header that reaches up a tier: the include check must refuse it.
#pragma once
#include "app/high.hpp"
