#!/usr/bin/env python3
# The lamp casts of the CIE standard illuminants A, D50, D65, F2, F7 and F11 as the sensor model sees
# them: each illuminant's spectrum weighted by the CIE 1931 colour-matching functions (2-degree
# observer, both from python3-colormath's tables) gives its white point in XYZ, which the sensor's
# linear RGB (the sRGB primaries) turns into a red, green and blue of the lamp, green taken as 1.
# The board's scene lights its chart with these casts ("scene lamp NAME") and the white balance's
# tuning builds its zones and presets from them, so that tests and tuning meet the same light.
#
#   /usr/bin/python3 tools/aaatuning/lamps.py > tools/aaatuning/lamps.inc
import sys

from colormath import spectral_constants as sc

# XYZ to linear sRGB (IEC 61966-2-1).
M = ((3.2406, -1.5372, -0.4986), (-0.9689, 1.8758, 0.0415), (0.0557, -0.2040, 1.0570))

LAMPS = (("A", sc.REFERENCE_ILLUM_A), ("D50", sc.REFERENCE_ILLUM_D50), ("D65", sc.REFERENCE_ILLUM_D65),
         ("F2", sc.REFERENCE_ILLUM_F2), ("F7", sc.REFERENCE_ILLUM_F7), ("F11", sc.REFERENCE_ILLUM_F11))


def cast(spd):
    x = sum(s * o for s, o in zip(spd, sc.STDOBSERV_X2))
    y = sum(s * o for s, o in zip(spd, sc.STDOBSERV_Y2))
    z = sum(s * o for s, o in zip(spd, sc.STDOBSERV_Z2))
    rgb = [m[0] * x + m[1] * y + m[2] * z for m in M]
    return [c / rgb[1] for c in rgb]


def main():
    out = sys.stdout
    out.write("// Written by tools/aaatuning/lamps.py from the CIE illuminants' spectra and the CIE 1931\n")
    out.write("// colour-matching functions: do not edit. {name, red, green, blue} of each lamp's light.\n")
    for name, spd in LAMPS:
        r, g, b = cast(spd)
        out.write('{"%s", %.4f, %.4f, %.4f},\n' % (name, r, g, b))


main()
