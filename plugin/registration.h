/* The texts both builds register the filter with, so that the two cannot
 * drift apart. */
#pragma once

#define TOALPHA_BLURB "Force the alpha in an image to equal its luminosity"
#define TOALPHA_HELP                                                       \
  "This replaces as much of a given color as possible in each pixel with " \
  "a corresponding amount of alpha, then readjusts the color accordingly."
#define TOALPHA_AUTHORS   "The Nivrel developers"
#define TOALPHA_COPYRIGHT "The Nivrel developers"
#define TOALPHA_DATE      "1 Feb 2003"
#define TOALPHA_COLOR_BLURB "Color to remove"
