"""The registry host flags reach the patches of the running server: the pause
image re-tag of control-plane and Linux worker templates names the hosts given
on the command line, over HTTP/1.1 and HTTP/2."""

import unittest

from harness import Server
from test_security import PAUSE_RETAG, PROTOCOLS, Generator

RETAG = (PAUSE_RETAG.replace("grep 'registry.orlan.io/", "grep 'mirror.example:5000/")
         .replace("sed 's|registry\\.orlan\\.io/|registry-legacy.orlan.io/|'",
                  "sed 's|mirror\\.example:5000/|old.example/|'"))


class RegistryHostsFromTheCommandLine(unittest.TestCase, Generator):

    @classmethod
    def setUpClass(cls):
        cls.srv = Server(args=("--default-image-registry-host=mirror.example:5000",
                               "--legacy_image_registry_host", "old.example")).start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        cls.srv.close()

    def test_retag_names_the_hosts_given(self):
        self.assertNotEqual(RETAG, PAUSE_RETAG)
        for http in PROTOCOLS:
            with self.subTest(http=http):
                doc, out = self.generate(http)
                self.assertEqual(doc["status"], "Success", doc.get("message"))
                specs = {uid: out[uid]["spec"]["template"]["spec"]["kubeadmConfigSpec"]
                         for uid in ("cp", "cp-v1beta2")}
                specs["md-linux"] = out["md-linux"]["spec"]["template"]["spec"]
                for uid, spec in specs.items():
                    commands = spec["preKubeadmCommands"]
                    self.assertEqual(commands.count(RETAG), 1, (uid, commands))
                    self.assertNotIn(PAUSE_RETAG, commands, uid)


if __name__ == "__main__":
    unittest.main()
