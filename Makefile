# The two commands a newcomer needs on a fresh machine.
.PHONY: run test package

run:
	scripts/setup
	scripts/build release
	scripts/run

test:
	scripts/setup
	scripts/test

# The install folder, the signed update package and latest.json in dist/:
#   make package KEY=zorv.key URL=https://updates.example/desktop
package:
	scripts/setup
	scripts/build release
	scripts/package all build/release dist "$(KEY)" "$(URL)"
