#pragma once
#include "quorvelin/media_types/codec.h"
#include "quorvelin/media_types/encoder.h"
#include "quorvelin/media_types/error.h"
