"""The test appliance's MurmurHash3 against published values."""

import os
import time
import unittest

from peer import murmur3

SENTENCE = (b"Tous les etres humains naissent libres et egaux en dignite et en droits. "
            b"Ils sont doues de raison et de conscience et doivent agir les uns envers "
            b"les autres dans un esprit de fraternite.")


class Murmur3Test(unittest.TestCase):
    def test_smhasher_verification_value(self):
        self.assertEqual(murmur3.smhasher_verification(), 0xB3ECE62A)

    def test_reference_sentence(self):
        self.assertEqual(murmur3.hash_text(SENTENCE), "8394D7431881170BD866C7C9642400DC")
        self.assertEqual(murmur3.hash128_bytes(SENTENCE).hex(" ").upper(),
                         "43 D7 94 83 0B 17 81 18 C9 C7 66 D8 DC 00 24 64")

    def test_empty_input_is_all_zeros(self):
        self.assertEqual(murmur3.hash_text(b""), "0" * 32)

    def test_speed_is_enough_for_the_fixtures(self):
        # Not a timing assertion: prints the figure the end-to-end tests rely on.
        data = os.urandom(1 << 20)
        t = time.monotonic()
        murmur3.hash_text(data)
        print("murmur3.py: %.1f MB/s" % (1.0 / max(time.monotonic() - t, 1e-6)))


if __name__ == "__main__":
    unittest.main()
