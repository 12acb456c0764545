from stridekit.report.cli import main

raise SystemExit(main())
